// The two ways a job ends that are not failures: the user stopped it, or the
// form was rejected before launch. They stand apart from OperationFailed so
// that the job engine can tell them from real failures.
#pragma once

#include "backend/errors.h"

#include <QString>
#include <QStringList>

#include <stdexcept>
#include <utility>

namespace pavro {

class JobInterrupted : public std::runtime_error {
  public:
    explicit JobInterrupted(const QString& message = QStringLiteral("任务已停止"))
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

class ValidationError : public std::runtime_error {
  public:
    explicit ValidationError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// A job that ran to its end with some of its items failed: the others are
// done and kept, so the job is not a failure, and its message names the
// failed items.
class ItemsFailed : public OperationFailed {
  public:
    // `names`: how the user knows the failed items (file names, prompt lines).
    explicit ItemsFailed(const QString& message, QStringList names = {})
        : OperationFailed(message), _names(std::move(names)) {}
    const QStringList& names() const { return _names; }

  private:
    QStringList _names;
};

}  // namespace pavro
