// The prompt document of text-to-image jobs, in any encoding the program
// accepts (UTF-8 with or without byte-order mark, GB18030 and so GBK): its
// lines must be read or the document refused with the tool's message, and
// the document the job writes back must read as the same lines.
#include "backend/errors.h"
#include "desktop_app/tools/generate_images.h"
#include "fuzz/fuzz_support.h"

namespace {

bool is_line_boundary(QChar c) {
    const char16_t u = c.unicode();
    return u == u'\n' || u == u'\r' || u == 0x0B || u == 0x0C || u == 0x1C || u == 0x1D ||
           u == 0x1E || u == 0x85 || u == 0x2028 || u == 0x2029;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavro;
    const QString path = pavro::fuzz::work_dir() + QStringLiteral("/提示词.txt");
    pavro::fuzz::write_bytes(path, pavro::fuzz::bytes_of(data, size));

    QStringList lines;
    try {
        lines = _read_prompt_lines(path);
    } catch (const OperationFailed& error) {
        FUZZ_CHECK(QString::fromUtf8(error.what()) ==
                       QStringLiteral("提示词文档编码无法识别，请保存为 UTF-8 或 GB18030"),
                   error.what());
        return 0;
    }
    for (const QString& line : lines) {
        for (const QChar c : line) {
            FUZZ_CHECK(!is_line_boundary(c), lines.join(u'|'));
        }
    }

    _write_prompt_progress(path, lines);
    QStringList again;
    try {
        again = _read_prompt_lines(path);
    } catch (const OperationFailed& error) {
        FUZZ_CHECK(false, std::string("the written document does not read back: ") + error.what());
    }
    FUZZ_CHECK(again == lines,
               lines.join(u'|') + QStringLiteral("\nread back as\n") + again.join(u'|'));
    return 0;
}
