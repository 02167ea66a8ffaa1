// The QCoreApplication of a test program that needs an event loop (queued
// calls delivered on the main thread, timers, QProcess) but no window.
#pragma once

#include <QCoreApplication>

namespace pavro::testing {

// Made on first use and never destroyed, so that it outlives every object of
// every test in the program.
QCoreApplication& core_app();

}  // namespace pavro::testing
