// The fifteen modules in sidebar order; the first nine are the collection
// modules, which share one form.
#pragma once

#include <QString>
#include <QStringList>

namespace pavro {

inline const QStringList MODULES = {
    QStringLiteral("Pinterest"), QStringLiteral("Temu"),      QStringLiteral("Etsy"),
    QStringLiteral("Redbubble"), QStringLiteral("Midjourney"), QStringLiteral("Displate"),
    QStringLiteral("Amazon"),    QStringLiteral("Shein"),      QStringLiteral("通用采集"),
    QStringLiteral("AI图生文"),  QStringLiteral("TRO检测"),    QStringLiteral("文本生图"),
    QStringLiteral("图生印刷图"), QStringLiteral("AI补视频"),   QStringLiteral("格式转换"),
};

inline constexpr int COLLECTION_MODULE_COUNT = 9;

inline bool is_collection_module(const QString& name) {
    return MODULES.indexOf(name) >= 0 && MODULES.indexOf(name) < COLLECTION_MODULE_COUNT;
}

}  // namespace pavro
