// Exceptions that carry the message shown to the user (UTF-8 in what()).
// Every failure of an operation is one of these; callers show what() as is.
#pragma once

#include <QString>
#include <stdexcept>
#include <string>

namespace pavro {

class OperationFailed : public std::runtime_error {
public:
    explicit OperationFailed(const std::string& message) : std::runtime_error(message) {}
    explicit OperationFailed(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

}  // namespace pavro
