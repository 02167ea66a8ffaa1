// One application object per test program.
#include "tests/support/core_app.h"

namespace pavro::testing {

QCoreApplication& core_app() {
    static int argc = 1;
    static char name[] = "pavro-test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

}  // namespace pavro::testing
