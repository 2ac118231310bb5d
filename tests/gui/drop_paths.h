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
// (enter, then drop); true when the window took the drop. The list is
// written as a file manager writes it, each name's bytes percent-encoded,
// so a name that is no UTF-8 arrives as its bytes.
inline bool drop_paths(QWidget* w, const std::vector<std::string>& paths) {
    QMimeData m;
    QByteArray list;
    for (const auto& p : paths)
        list += "file://" + QByteArray(p.data(), static_cast<qsizetype>(p.size())).toPercentEncoding("/") + "\r\n";
    m.setData("text/uri-list", list);
    QDragEnterEvent enter(QPoint(100, 100), Qt::LinkAction | Qt::CopyAction, &m, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent ev(QPointF(100, 100), Qt::LinkAction | Qt::CopyAction, &m, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &ev);
    return ev.isAccepted();
}

}  // namespace orvid::test
