// What the tests of jobs start from: a store in a temporary folder, an
// Activity that logs into it, and a target for the Activity to post to, which
// outlives the fixture's hold on the Activity.
#pragma once

#include "desktop_app/jobs/activity.h"
#include "desktop_app/store/store.h"
#include "tests/support/core_app.h"

#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace pavro::testing {

class ActivityTest : public ::testing::Test {
  protected:
    ActivityTest() {
        core_app();
        store = std::make_shared<Store>(dir.filePath(QStringLiteral("system.db")),
                                        dir.filePath(QStringLiteral("config/relays.json")));
        activity = std::make_shared<Activity>(store);
    }

    QTemporaryDir dir;
    QObject target;
    std::shared_ptr<Store> store;
    std::shared_ptr<Activity> activity;
};

}  // namespace pavro::testing
