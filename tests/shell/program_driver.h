// The test driver's entry (program_driver.cpp): reads its steps and starts
// running them from the program's event loop.
#pragma once

namespace pavro::testing {

void start_program_driver();

}  // namespace pavro::testing
