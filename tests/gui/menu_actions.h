// tests/gui/menu_actions.h
#pragma once

#include <QAction>
#include <QMenu>
#include <QString>

namespace orvid::test {

// The action of `menu` or of one of its submenus with that object name.
inline QAction* action_named(QMenu* menu, const QString& name) {
    for (QAction* a : menu->actions()) {
        if (a->objectName() == name) return a;
        if (a->menu())
            if (QAction* in = action_named(a->menu(), name)) return in;
    }
    return nullptr;
}

}  // namespace orvid::test
