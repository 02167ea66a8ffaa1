// Speed of the listing-image tool: the real listing_images, driven through a
// job context, makes 60 JPEG photographs of 4000 x 3000 ready for the Amazon
// preset (2000 x 2000 on white, JPEG quality 90) and writes its report.
//
// References, in the same run and in turn with the tool (the order rotates
// every run), on the same files: ImageMagick 6, one process per file as a
// shop's script runs it (`convert in.jpg -resize 2000x2000 -background white
// -gravity center -extent 2000x2000 -quality 90 out.jpg`), and one
// `vipsthumbnail --size 2000x2000 -o %s.jpg[Q=90]` over all files (libvips
// shrinks on load as we do; it leaves out the white canvas and the checks).
// The goals are judged on the medians of the per-run ratios. Also printed:
// the PSNR of our pictures against ImageMagick's over the picture's own
// area (the white bands, equal in both, would only flatter the figure).
//
// Usage: bench_listing [--runs N] [--quick] [--images N]   (3 runs, 60 images)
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
#include "desktop_app/tools/listing_images.h"

namespace {

constexpr int WIDTH = 4000;
constexpr int HEIGHT = 3000;
constexpr int SIDE = 2000;
constexpr double GOAL_TO_MAGICK = 0.5;
constexpr double GOAL_TO_VIPS = 1.2;
constexpr double GOAL_PSNR_DB = 35.0;
// Distinct pictures; the inputs cycle through them under their own names.
constexpr int DISTINCT = 6;
// Camera pictures: larger shapes and fine lines for the scaler to keep.
const bench::PictureDetail LISTING_DETAIL{60, 60, 600, 400, 3.0};

// Debian's ImageMagick 6 has no `magick`; its `convert` is the program, and
// a `convert` earlier on the PATH may be a wrapper around it.
std::string magick_convert() {
    for (const char* candidate : {"/usr/bin/convert", "/usr/bin/convert-im6.q16"}) {
        if (QFileInfo(QString::fromUtf8(candidate)).isExecutable()) {
            return candidate;
        }
    }
    return bench::have_program("convert") ? "convert" : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::runs_option(argc, argv, 3);
    const int count = std::max(1, bench::int_option(argc, argv, "images", 60));
    QTemporaryDir work;
    const QDir root(work.path());
    const QString input = root.filePath(QStringLiteral("photos"));
    const QString ours_dir = root.filePath(QStringLiteral("ours"));
    const QString magick_dir = root.filePath(QStringLiteral("imagemagick"));
    const QString vips_dir = root.filePath(QStringLiteral("vips"));

    QDir().mkpath(input);
    const auto name_of = [](int k) {
        return QStringLiteral("photo_%1").arg(k, 3, 10, QChar(u'0'));
    };
    for (int k = 0; k < std::min(count, DISTINCT); ++k) {
        bench::photo_like(QSize(WIDTH, HEIGHT), k + 1, LISTING_DETAIL)
            .save(QDir(input).filePath(name_of(k + 1) + QStringLiteral(".jpg")), "JPEG", 92);
    }
    for (int k = DISTINCT; k < count; ++k) {
        QFile::copy(QDir(input).filePath(name_of(k % DISTINCT + 1) + QStringLiteral(".jpg")),
                    QDir(input).filePath(name_of(k + 1) + QStringLiteral(".jpg")));
    }
    std::vector<std::string> inputs;
    for (const QString& name : QDir(input).entryList(QDir::Files, QDir::Name)) {
        inputs.push_back(QDir(input).filePath(name).toStdString());
    }

    bench::Side ours("listing_images"), magick("ImageMagick"), vips("vipsthumbnail");
    const std::string convert = magick_convert();
    magick.present = !convert.empty();
    vips.present = bench::have_program("vipsthumbnail");
    std::printf(
        "listing: %d JPEG of %d x %d to the Amazon preset (%d x %d, white, JPEG 90), %d distinct "
        "pictures, %d cores; ImageMagick (%s, one process per file) and vipsthumbnail on the "
        "same files; %d runs\n",
        count, WIDTH, HEIGHT, SIDE, SIDE, std::min(count, DISTINCT), QThread::idealThreadCount(),
        magick.present ? convert.c_str() : "missing", runs);

    const auto run_ours = [&] {
        bench::fresh_folder(ours_dir);
        bench::BenchJob job(QStringLiteral("上架图处理"), ours_dir);
        pavro::FieldValues form{{QStringLiteral("input"), input},
                                {QStringLiteral("output"), ours_dir},
                                {QStringLiteral("platform"), QStringLiteral("Amazon 主图")},
                                {QStringLiteral("check_only"), QStringLiteral("否")}};
        for (const auto& [key, text] :
             pavro::listing_preset_fields(QStringLiteral("Amazon 主图"))) {
            form.set(key, text);
        }
        const double cpu_before = bench::cpu_seconds();
        const auto start = bench::Clock::now();
        QString result;
        try {
            result = pavro::listing_images(job, form);
        } catch (const std::exception& error) {
            result = QStringLiteral("failed: %1").arg(QString::fromUtf8(error.what()));
        }
        const double wall = bench::seconds_since(start);
        ours.walls.push_back(wall);
        ours.cpus.push_back(bench::cpu_seconds() - cpu_before);
        const qsizetype images =
            QDir(ours_dir).entryList({QStringLiteral("*.jpg")}, QDir::Files).size();
        ours.complete = ours.complete && images == count;
        std::printf("  listing_images %.3f s, CPU %.3f s, %lld images%s%s\n", wall,
                    ours.cpus.back(), static_cast<long long>(images),
                    job.first_failure().isEmpty() ? "" : "; ",
                    job.first_failure().toStdString().c_str());
    };
    const auto run_magick = [&] {
        bench::fresh_folder(magick_dir);
        double wall = 0;
        double cpu = 0;
        bool ok = true;
        for (const std::string& file : inputs) {
            const std::string target =
                QDir(magick_dir)
                    .filePath(QFileInfo(QString::fromStdString(file)).fileName())
                    .toStdString();
            const bench::ChildRun run = bench::run_program(
                {convert, file, "-resize", "2000x2000", "-background", "white", "-gravity",
                 "center", "-extent", "2000x2000", "-quality", "90", target});
            wall += run.wall;
            cpu += run.cpu;
            ok = ok && run.status == 0;
        }
        const qsizetype files = bench::file_count(magick_dir);
        magick.walls.push_back(wall);
        magick.cpus.push_back(cpu);
        magick.complete = magick.complete && ok && files == count;
        std::printf("  %-14s %.3f s, CPU %.3f s, %lld files%s\n", magick.name, wall, cpu,
                    static_cast<long long>(files), ok ? "" : ", a run failed");
    };
    const auto run_vips = [&] {
        bench::fresh_folder(vips_dir);
        std::vector<std::string> args = {
            "vipsthumbnail", "--size", "2000x2000", "-o",
            QDir(vips_dir).filePath(QStringLiteral("%s.jpg[Q=90]")).toStdString()};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const bench::ChildRun run = bench::run_program(args);
        const qsizetype files = bench::file_count(vips_dir);
        vips.walls.push_back(run.wall);
        vips.cpus.push_back(run.cpu);
        vips.complete = vips.complete && run.status == 0 && files == count;
        std::printf("  %-14s %.3f s, CPU %.3f s, %lld files, exit %d\n", vips.name, run.wall,
                    run.cpu, static_cast<long long>(files), run.status);
    };

    double lowest_psnr = std::numeric_limits<double>::infinity();
    double mean_psnr = 0;
    int compared = 0;
    // The picture's own area on the canvas: 2000 x 1500 in the middle.
    const int content_height = SIDE * HEIGHT / WIDTH;
    const QRect area(0, (SIDE - content_height) / 2, SIDE, content_height);
    for (int run = 0; run < runs; ++run) {
        std::printf(" run %d\n", run + 1);
        for (int step = 0; step < 3; ++step) {
            switch ((run + step) % 3) {
                case 0:
                    run_ours();
                    break;
                case 1:
                    if (magick.present) {
                        run_magick();
                    }
                    break;
                default:
                    if (vips.present) {
                        run_vips();
                    }
                    break;
            }
        }
        if (magick.present) {
            magick.ratios.push_back(ours.walls.back() / magick.walls.back());
        }
        if (vips.present) {
            vips.ratios.push_back(ours.walls.back() / vips.walls.back());
        }
        // The files are the same every run: compare the distinct ones once, untimed.
        if (run == 0 && magick.present) {
            for (int k = 1; k <= std::min(count, DISTINCT); ++k) {
                const QString name = name_of(k) + QStringLiteral(".jpg");
                const double db = bench::psnr(QDir(ours_dir).filePath(name),
                                              QDir(magick_dir).filePath(name), area);
                lowest_psnr = std::min(lowest_psnr, db);
                mean_psnr += std::isinf(db) ? 99.0 : db;
                ++compared;
            }
        }
    }
    if (compared == 0) {
        lowest_psnr = 0;
    }
    for (const QString& folder : {ours_dir, magick_dir, vips_dir}) {
        QDir(folder).removeRecursively();
    }

    const double wall = bench::median(ours.walls);
    std::printf("  listing_images  %.3f s median, %.2f cores busy\n", wall,
                bench::median(ours.cpus) / wall);
    const auto report_side = [](const bench::Side& side, double goal) {
        if (!side.present) {
            std::printf("  %-15s not run (not installed)\n", side.name);
            return;
        }
        std::printf(
            "  %-15s %.3f s median, %.2f cores busy; ours / %s %.3fx (goal <= %.2fx: %s)%s\n",
            side.name, bench::median(side.walls),
            bench::median(side.cpus) / bench::median(side.walls), side.name,
            bench::median(side.ratios), goal,
            bench::median(side.ratios) <= goal ? "met" : "NOT met",
            side.complete ? "" : " (incomplete)");
    };
    report_side(magick, GOAL_TO_MAGICK);
    report_side(vips, GOAL_TO_VIPS);
    if (magick.present) {
        std::printf(
            "  PSNR against ImageMagick's pictures (their %d x %d area): lowest %.1f dB, mean "
            "%.1f dB over %d files (goal >= %.0f dB: %s)\n",
            area.width(), area.height(), lowest_psnr, compared > 0 ? mean_psnr / compared : 0.0,
            compared, GOAL_PSNR_DB, lowest_psnr >= GOAL_PSNR_DB ? "met" : "NOT met");
    }

    const std::string name =
        bench::format("listing (%d JPEG %dx%d to Amazon 2000^2)", count, WIDTH, HEIGHT);
    const std::string reference = "ImageMagick 6 convert per file; vipsthumbnail";
    const std::string goal = bench::format("<= %.1fx IM, <= %.1fx vips, PSNR >= %.0f dB",
                                           GOAL_TO_MAGICK, GOAL_TO_VIPS, GOAL_PSNR_DB);
    if (!magick.present || !vips.present) {
        bench::summary(name, reference, goal,
                       !magick.present ? "ImageMagick missing" : "vipsthumbnail missing", false);
        return 1;
    }
    const double to_magick = bench::median(magick.ratios);
    const double to_vips = bench::median(vips.ratios);
    const bool complete = ours.complete && magick.complete && vips.complete;
    bench::summary(name, reference, goal,
                   bench::format("%.2fx IM, %.2fx vips, PSNR %.1f dB%s", to_magick, to_vips,
                                 lowest_psnr, complete ? "" : " incomplete"),
                   complete && to_magick <= GOAL_TO_MAGICK && to_vips <= GOAL_TO_VIPS &&
                       lowest_psnr >= GOAL_PSNR_DB);
    return complete ? 0 : 1;
}
