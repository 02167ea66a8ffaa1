// The envelopes in which saved API keys are stored ("sodium:" here, "dpapi:"
// on Windows, the older "b64:" and bare Base64): any stored text must give a
// key, itself unchanged, or the store's error for a damaged "b64:" form; and
// every key must read back from each form it can be written in.
#include "desktop_app/platform/base64.h"
#include "desktop_app/store/secret_envelope.h"
#include "desktop_app/store/store_error.h"
#include "fuzz/fuzz_support.h"

#include <cstdlib>

namespace {

using namespace pavro;

// The user's key lives in a private folder of this run, made once.
void use_private_key_folder() {
    static const bool done = [] {
        const QString folder = pavro::fuzz::work_dir() + QStringLiteral("/xdg");
        ::setenv("XDG_DATA_HOME", folder.toLocal8Bit().constData(), 1);
        (void)protect_secret(QStringLiteral("make the key"));
        return true;
    }();
    (void)done;
}

void check_base64(const std::string& bytes) {
    const std::string encoded = base64_encode(bytes);
    FUZZ_CHECK(base64_decode(encoded) == bytes, encoded);
    // Strict decoding: whatever it accepts is what the encoder writes.
    if (const std::optional<std::string> decoded = base64_decode(bytes)) {
        FUZZ_CHECK(base64_encode(*decoded) == bytes, bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    use_private_key_folder();
    const std::string bytes = pavro::fuzz::string_of(data, size);
    check_base64(bytes);

    const QString stored = QString::fromUtf8(pavro::fuzz::bytes_of(data, size));
    const bool envelope =
        stored.startsWith(QStringLiteral("dpapi:")) || stored.startsWith(QStringLiteral("sodium:"));
    try {
        const QString key = unprotect_secret(stored);
        // An envelope that opens gives its key; one never comes back as it is,
        // to be sent to a relay in the key's place.
        if (envelope) {
            FUZZ_CHECK(key != stored, "an envelope came back as a key");
        }
    } catch (const StoreError& error) {
        // Only an envelope may fail to open: a damaged "b64:" form, another
        // system's "dpapi:", a "sodium:" this key file cannot open.
        FUZZ_CHECK(envelope || stored.startsWith(QStringLiteral("b64:")), error.what());
    }

    const QString key = stored;
    const QByteArray utf8 = key.toUtf8();
    const std::string plain(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    FUZZ_CHECK(unprotect_secret(protect_secret(key)) == key, key);
    FUZZ_CHECK(unprotect_secret(QStringLiteral("b64:") +
                                QString::fromStdString(base64_encode(plain))) == key,
               key);
    FUZZ_CHECK(unprotect_secret(QString::fromStdString(base64_encode(plain))) == key, key);
    return 0;
}
