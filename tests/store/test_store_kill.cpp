// A program killed while thirty threads log leaves a sound database holding
// every line whose storing had returned.
#include "desktop_app/store/store.h"
#include "tests/store/store_fixture.h"
#include "tests/support/kill_trials.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSet>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace pavro {
namespace {

using testing::RawDb;
using StoreKill = testing::StoreTest;

// Logs from thirty threads in a process that is killed again and again, and notes each line in a
// side file once add_log has returned. After each of the 24 trials the database must pass its
// integrity check. At the end every noted line must be in the logs table. The reverse is not
// asked: a kill between storing and noting leaves a line that only the database has.
TEST_F(StoreKill, AKillDuringThirtyThreadLoggingKeepsTheDatabaseSoundAndEveryStoredLine) {
    const QString committed = QString::fromStdString(temp / "committed.txt");
    open()->close();  // the tables exist before the first kill
    // The check after each trial sets this to the next trial's number, so lines of different
    // trials never share a text.
    int trial_of_child = 0;
    testing::kill_during(
        24, std::chrono::milliseconds(300),
        [&] {
            auto store = open();
            // O_APPEND puts each record at the end of the file, so thirty threads can share one
            // descriptor and the records of earlier trials stay.
            const int fd =
                ::open(committed.toUtf8().constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            std::vector<std::thread> threads;
            for (int t = 0; t < 30; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0;; ++i) {
                        const std::string line = "trial " + std::to_string(trial_of_child) +
                                                 " thread " + std::to_string(t) + " line " +
                                                 std::to_string(i);
                        store->add_log(QString::fromStdString(line));
                        // Reported only once storing returned: committed.
                        const std::string record = line + "\n";
                        // A direct write hands the record to the kernel at once; a buffer inside
                        // the program would be lost with the kill.
                        if (::write(fd, record.data(), record.size()) < 0) {
                            return;
                        }
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        },
        [&](int trial) {
            trial_of_child = trial + 1;
            RawDb raw(db_path());
            EXPECT_EQ(raw.dump("PRAGMA integrity_check"), "ok") << "after trial " << trial;
        });

    RawDb raw(db_path());
    const QStringList stored =
        QString::fromStdString(raw.dump("SELECT message FROM logs")).split(QLatin1Char('\n'));
    const QSet<QString> present(stored.begin(), stored.end());
    QFile file(committed);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    int checked = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        EXPECT_TRUE(present.contains(QString::fromUtf8(line))) << line.toStdString();
        ++checked;
    }
    // Without this, an empty side file would let the test pass with nothing compared.
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace pavro
