// The test driver (tests/shell/program_driver.cpp) as a Qt generic plugin,
// for Windows, which has no LD_PRELOAD: the smoke test copies it into the
// "generic" folder beside a copy of PavroAI.exe and starts that copy with
// "-plugin pavrodriver", and Qt loads it while it builds the application.
// Nothing of it ships with the program.
#include <QGenericPlugin>

#include "tests/shell/program_driver.h"

class ProgramDriverPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "program_driver_plugin.json")

  public:
    QObject* create(const QString& name, const QString& spec) override {
        (void)name;
        (void)spec;
        pavro::testing::start_program_driver();
        // Qt keeps what a generic plugin makes; the driver needs nothing kept.
        return new QObject(this);
    }
};

#include "program_driver_plugin.moc"
