// Kills a child process in the middle of its work, again and again: the test
// of a writer's promise that a crash at any moment leaves a whole file.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>

namespace pavro::testing {

// `trials` times: forks a child that calls `work` over and over (the child
// ends with exit code 3 when `work` throws), lets it run for a random time
// of up to `longest`, kills it with SIGKILL and calls `check(trial)` in this
// process. A child that ended before it was killed fails the test. Call it
// while this process has one thread: a child forked from several threads
// may inherit a held lock.
void kill_during(int trials, std::chrono::microseconds longest, const std::function<void()>& work,
                 const std::function<void(int trial)>& check);

// The bytes of the file at `path` as a trial's check compares them with the
// old and the new version; "<missing>" when the file cannot be opened.
QByteArray read_all(const QString& path);

}  // namespace pavro::testing
