// The widget application of a widget test binary, made by its main (WidgetTestMain.cpp).
#pragma once

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace quorvel::testing {

inline QApplication& widgetApplication()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
        std::fputs("this test binary has no QApplication: add WIDGETS to its quorvel_add_test\n", stderr);
        std::abort();
    }
    return *app;
}

}  // namespace quorvel::testing
