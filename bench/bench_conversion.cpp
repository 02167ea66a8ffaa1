// Speed of the format conversion tool: the real convert_images, driven
// through a job context, turns 60 PNG images of 1600 x 1600 into JPEG.
//
// References, in the same run and in turn with the tool (the order rotates
// every run): `mogrify -quality 75 -format jpg` and a Pillow loop (quality
// 75, the JPEG quality both the tool's image library and Pillow use by
// default) on the same files. The goal is judged on the medians of the
// per-run ratios. Also printed: how many cores the tool kept busy (its CPU
// time over its wall time), and the PSNR of its files against ImageMagick's.
//
// Usage: bench_conversion [--runs N] [--quick] [--images N]   (3 runs, 60 images)
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "bench/bench_job.h"
#include "bench/bench_pictures.h"
#include "bench/bench_support.h"
#include "desktop_app/tools/convert_images.h"

namespace {

// Builds a folder of PNG inputs in a temporary directory, then lets three converters work through
// it in turn, each writing to a folder of its own. The run lambdas and the main loop share one
// bench::Side per converter, which gathers wall times, CPU times and a completeness flag. After
// each round the newest wall times are paired into ratios, so both sides of a pair must have
// pushed a time in that round. The first round's files also serve the picture comparison. Medians
// are taken at the end and feed the printed verdicts and one summary.
constexpr int SIDE = 1600;
// Our wall time divided by the reference's, so smaller is better: 3 s against 6 s gives 0.5, which
// still passes.
constexpr double GOAL_RATIO = 0.5;
// Held against the worst picture, not the mean, so one badly converted file is enough to miss it.
constexpr double GOAL_PSNR_DB = 40.0;
// Distinct pictures; the 60 inputs cycle through them under their own names.
constexpr int DISTINCT = 6;

// Converts the whole folder in one process, so the interpreter starts once per run, not once per
// picture. The conversion to RGB is there because JPEG stores neither transparency nor a palette.
const char* PILLOW_SCRIPT = R"(import os, sys
from PIL import Image
source, target = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(source)):
    if name.lower().endswith('.png'):
        image = Image.open(os.path.join(source, name)).convert('RGB')
        image.save(os.path.join(target, os.path.splitext(name)[0] + '.jpg'), 'JPEG', quality=75)
)";

// The Python that has Pillow: the system's first (Debian's python3-pil goes
// there), then whatever python3 the PATH names.
std::string pillow_python() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        // The import makes the probe exit with 0 only if this interpreter can really load Pillow;
        // one that exists without the module is passed over.
        const bench::ChildRun probe = bench::run_program({candidate, "-c", "import PIL"});
        if (probe.status == 0) {
            return candidate;
        }
    }
    // An empty string means that no candidate worked; main turns it into an absent Pillow side.
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::runs_option(argc, argv, 3);
    // At least one image, since the per-file checks and the comparison need something to work on.
    const int count = std::max(1, bench::int_option(argc, argv, "images", 60));
    QTemporaryDir work;
    const QDir root(work.path());
    const QString input = root.filePath(QStringLiteral("png"));
    const QString ours_dir = root.filePath(QStringLiteral("ours"));
    const QString magick_dir = root.filePath(QStringLiteral("mogrify"));
    const QString pillow_dir = root.filePath(QStringLiteral("pillow"));
    const QString script = root.filePath(QStringLiteral("pillow_convert.py"));
    bench::write_file(script, PILLOW_SCRIPT);

    QDir().mkpath(input);
    std::vector<std::string> inputs;
    // With fewer than 6 images asked for, only that many are drawn. Names start at 001, and the
    // zero padding keeps name order equal to number order up to 999.
    for (int k = 0; k < std::min(count, DISTINCT); ++k) {
        bench::photo_like(QSize(SIDE, SIDE), k + 1, bench::PictureDetail{})
            .save(QDir(input).filePath(
                QStringLiteral("image_%1.png").arg(k + 1, 3, 10, QChar(u'0'))));
    }
    // Copies spare drawing and encoding the same picture again: k = 6 copies image_001 to
    // image_007, and k = 59 copies image_006 to image_060.
    for (int k = DISTINCT; k < count; ++k) {
        QFile::copy(
            QDir(input).filePath(
                QStringLiteral("image_%1.png").arg(k % DISTINCT + 1, 3, 10, QChar(u'0'))),
            QDir(input).filePath(QStringLiteral("image_%1.png").arg(k + 1, 3, 10, QChar(u'0'))));
    }
    // Only mogrify needs this list, as it takes the files one by one; the other two are given the
    // folder.
    for (const QString& name : QDir(input).entryList(QDir::Files, QDir::Name)) {
        inputs.push_back(QDir(input).filePath(name).toStdString());
    }

    bench::Side ours("convert_images"), magick("mogrify"), pillow("Pillow");
    magick.present = bench::have_program("mogrify");
    const std::string python = pillow_python();
    pillow.present = !python.empty();
    const int cores = QThread::idealThreadCount();
    std::printf(
        "conversion: %d PNG of %d x %d to JPEG (%d distinct pictures), %d cores; mogrify "
        "-quality 75 -format jpg and Pillow (quality 75, %s) on the same files; %d runs\n",
        count, SIDE, SIDE, std::min(count, DISTINCT), cores,
        pillow.present ? python.c_str() : "missing", runs);

    // The folder and the job are set up before either clock is read, so their cost stays out of
    // the measurement.
    const auto run_ours = [&] {
        bench::fresh_folder(ours_dir);
        bench::BenchJob job(QStringLiteral("格式转换"), ours_dir);
        const double cpu_before = bench::cpu_seconds();
        const auto start = bench::Clock::now();
        QString result;
        // An exception doesn't end the benchmark: the times are still recorded, and too few files
        // in the folder mark the side as incomplete.
        try {
            result = pavro::convert_images(
                job, pavro::FieldValues{{QStringLiteral("input"), input},
                                        {QStringLiteral("output"), ours_dir},
                                        {QStringLiteral("format"), QStringLiteral("jpg")}});
        } catch (const std::exception& error) {
            result = QStringLiteral("failed: %1").arg(QString::fromUtf8(error.what()));
        }
        // Both clocks are read before the files are counted, which keeps the folder listing out of
        // the times.
        const double wall = bench::seconds_since(start);
        ours.walls.push_back(wall);
        ours.cpus.push_back(bench::cpu_seconds() - cpu_before);
        const qsizetype files = bench::file_count(ours_dir);
        // Once false, the flag stays false, so a single short run marks the whole side.
        ours.complete = ours.complete && files == count;
        std::printf("  convert_images %.3f s, CPU %.3f s, %lld files%s%s\n", wall, ours.cpus.back(),
                    static_cast<long long>(files), job.first_failure().isEmpty() ? "" : "; ",
                    job.first_failure().toStdString().c_str());
    };
    const auto run_child = [&](bench::Side& side, const QString& folder,
                               const std::vector<std::string>& args) {
        bench::fresh_folder(folder);
        const bench::ChildRun run = bench::run_program(args);
        const qsizetype files = bench::file_count(folder);
        // Times are stored for a failed run too, so that every round has an entry to pair with
        // ours.
        side.walls.push_back(run.wall);
        side.cpus.push_back(run.cpu);
        side.complete = side.complete && run.status == 0 && files == count;
        std::printf("  %-14s %.3f s, CPU %.3f s, %lld files, exit %d\n", side.name, run.wall,
                    run.cpu, static_cast<long long>(files), run.status);
    };
    // With -path the JPEGs go to the side's own folder; without it mogrify would write them next
    // to the inputs and the file count would fail.
    std::vector<std::string> mogrify = {
        "mogrify", "-path", magick_dir.toStdString(), "-quality", "75", "-format", "jpg"};
    mogrify.insert(mogrify.end(), inputs.begin(), inputs.end());
    const std::vector<std::string> pillow_args = {python, script.toStdString(), input.toStdString(),
                                                  pillow_dir.toStdString()};

    // Infinity lets the first comparison replace it, and it remains if every pair of files is
    // identical.
    double lowest_psnr = std::numeric_limits<double>::infinity();
    double mean_psnr = 0;
    int compared = 0;
    for (int run = 0; run < runs; ++run) {
        std::printf(" run %d\n", run + 1);
        for (int step = 0; step < 3; ++step) {
            // Run 0 goes ours, mogrify, Pillow; run 1 mogrify, Pillow, ours; run 2 Pillow, ours,
            // mogrify. Over three runs each side takes each position once.
            switch ((run + step) % 3) {
                case 0:
                    run_ours();
                    break;
                case 1:
                    if (magick.present) {
                        run_child(magick, magick_dir, mogrify);
                    }
                    break;
                default:
                    if (pillow.present) {
                        run_child(pillow, pillow_dir, pillow_args);
                    }
                    break;
            }
        }
        // Ratios wait until all three steps are over, because ours may run last; only then do both
        // back() values belong to this round.
        if (magick.present) {
            magick.ratios.push_back(ours.walls.back() / magick.walls.back());
        }
        if (pillow.present) {
            pillow.ratios.push_back(ours.walls.back() / pillow.walls.back());
        }
        // The files are the same every run: compare them once, untimed.
        if (run == 0 && magick.present) {
            // Pairs files by name, which relies on both converters keeping the input's base name
            // and the same extension.
            for (const QString& name : QDir(ours_dir).entryList(QDir::Files, QDir::Name)) {
                const double db =
                    bench::psnr(QDir(ours_dir).filePath(name), QDir(magick_dir).filePath(name));
                lowest_psnr = std::min(lowest_psnr, db);
                // Identical pictures have an infinite PSNR, which would swallow the mean, so they
                // count as 99 dB there: 99 and 45 average to 72. The lowest value keeps the
                // infinity.
                mean_psnr += std::isinf(db) ? 99.0 : db;
                ++compared;
            }
            if (compared == 0) {
                // With nothing compared, the starting infinity would pass the goal; 0 makes it
                // miss.
                lowest_psnr = 0;
            }
        }
    }
    for (const QString& folder : {ours_dir, magick_dir, pillow_dir}) {
        QDir(folder).removeRecursively();
    }

    const double wall = bench::median(ours.walls);
    // CPU seconds per wall second: 6 s of CPU time in 4 s of wall time is 1.5 cores.
    const double busy_cores = bench::median(ours.cpus) / wall;
    // "Both cores" on this two-core machine; at most two asked of larger ones.
    const double cores_goal = 0.75 * std::min(cores, 2);
    // The goal comes to 0.75 on a single core and 1.5 on two or more.
    std::printf("  convert_images  %.3f s median, %.2f cores busy (goal >= %.2f: %s)\n", wall,
                busy_cores, cores_goal, busy_cores >= cores_goal ? "met" : "NOT met");
    for (const bench::Side* side : {&magick, &pillow}) {
        // An absent side has no times or ratios, so it must be skipped before the medians below.
        if (!side->present) {
            std::printf("  %-15s not run (not installed)\n", side->name);
            continue;
        }
        std::printf(
            "  %-15s %.3f s median, %.2f cores busy; ours / %s %.3fx (goal <= %.2fx: %s)%s\n",
            side->name, bench::median(side->walls),
            bench::median(side->cpus) / bench::median(side->walls), side->name,
            bench::median(side->ratios), GOAL_RATIO,
            bench::median(side->ratios) <= GOAL_RATIO ? "met" : "NOT met",
            side->complete ? "" : " (incomplete)");
    }
    if (magick.present) {
        std::printf(
            "  PSNR against ImageMagick's files: lowest %.1f dB, mean %.1f dB over %d files "
            "(goal >= %.0f dB: %s)\n",
            lowest_psnr, compared > 0 ? mean_psnr / compared : 0.0, compared, GOAL_PSNR_DB,
            lowest_psnr >= GOAL_PSNR_DB ? "met" : "NOT met");
    }

    const std::string name = bench::format("conversion (%d PNG %d^2 to JPEG)", count, SIDE);
    const std::string reference = "mogrify -quality 75 -format jpg; Pillow";
    const std::string goal =
        bench::format("<= %.1fx each, both cores, PSNR >= %.0f dB", GOAL_RATIO, GOAL_PSNR_DB);
    // The combined verdict needs ratios against both references, so one missing tool ends the run
    // here as not met. If both are missing, only mogrify is named.
    if (!magick.present || !pillow.present) {
        bench::summary(name, reference, goal,
                       !magick.present ? "mogrify missing" : "Pillow missing", false);
        return 1;
    }
    const double to_magick = bench::median(magick.ratios);
    const double to_pillow = bench::median(pillow.ratios);
    const bool complete = ours.complete && magick.complete && pillow.complete;
    bench::summary(
        name, reference, goal,
        bench::format("%.2fx mogrify, %.2fx Pillow, %.2f cores, PSNR %.1f dB%s", to_magick,
                      to_pillow, busy_cores, lowest_psnr, complete ? "" : " incomplete"),
        complete && to_magick <= GOAL_RATIO && to_pillow <= GOAL_RATIO &&
            busy_cores >= cores_goal && lowest_psnr >= GOAL_PSNR_DB);
    // The exit status reports complete runs, not speed: a missed goal shows in the summary while
    // the program still returns 0.
    return complete ? 0 : 1;
}
