#pragma once
#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>
#include <string>
#include <vector>

namespace orvid::test {

// Files and folders dropped on a window as the window system delivers them
// (enter, then drop); true when the window took the drop.
inline bool drop_paths(QWidget* w, const std::vector<std::string>& paths) {
    QMimeData m;
    QList<QUrl> urls;
    for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
    m.setUrls(urls);
    QDragEnterEvent enter(QPoint(100, 100), Qt::LinkAction | Qt::CopyAction, &m, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent ev(QPointF(100, 100), Qt::LinkAction | Qt::CopyAction, &m, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &ev);
    return ev.isAccepted();
}

}  // namespace orvid::test
