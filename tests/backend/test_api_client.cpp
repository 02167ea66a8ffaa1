// The relay client's set-up: fields read from a relay record, URL resolution,
// fallback paths and the headers of a JSON request.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>

#include "backend/api_client.h"
#include "tests/support/gtest_qt.h"

using namespace pavro;
using Json = nlohmann::ordered_json;

namespace {

// Builds clients from relay records or straight through the constructor, then compares their
// getters, resolved URLs, fallback paths and request headers with literal expectations. The tests
// call no method that contacts a relay, so the hosts under r.test need not exist. The later tests
// walk a table of cases, and SCOPED_TRACE names the row that failed. The expected headers spell
// this key out, so changing it means changing those rows as well.
const QString KEY = QStringLiteral("sk-test");

// Owns the output folder of the clients it makes. QTemporaryDir deletes the folder when destroyed,
// so declare the fixture before its clients; they then go first.
struct ClientFixture {
    QTemporaryDir dir;
    std::unique_ptr<APIClient> make(const QString& base, Json headers = Json::object(),
                                    int timeout = 5, const Json& paths = Json::object()) {
        return std::make_unique<APIClient>(base, KEY, dir.path(), std::move(headers), timeout,
                                           paths);
    }
};

}  // namespace

TEST(APIClientSetup, FieldsTakeTheirDefaultsFromAnEmptyRecord) {
    QTemporaryDir dir;
    // The base ends in three slashes to show that all of them are stripped, not just one. The
    // folder is nested and does not exist yet, which the isDir check below relies on.
    const auto client = APIClient::from_relay(Json{{"base_url", "https://r.test/v1///"}}, KEY,
                                              dir.filePath(QStringLiteral("out/images")));
    EXPECT_EQ(client->base(), QStringLiteral("https://r.test/v1"));
    EXPECT_EQ(client->default_timeout(), 120);
    EXPECT_EQ(client->models_path(), QStringLiteral("/models"));
    EXPECT_EQ(client->chat_path(), QStringLiteral("/chat/completions"));
    EXPECT_EQ(client->image_path(), QStringLiteral("/images/generations"));
    EXPECT_EQ(client->image_edit_path(), QStringLiteral("/images/edits"));
    EXPECT_EQ(client->vision_adapter(), QStringLiteral("openai_chat"));
    // The record sets no chat path either, so this default equals the chat default; the next test
    // shows that it follows a configured chat path.
    EXPECT_EQ(client->vision_path(), QStringLiteral("/chat/completions"));
    EXPECT_EQ(client->auth_header(), QString());
    EXPECT_TRUE(client->extra_headers().empty());
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("out/images"))).isDir());
    EXPECT_EQ(client->last_usage(), Json::object());
}

TEST(APIClientSetup, RecordValuesAreTakenAsGiven) {
    QTemporaryDir dir;
    // The timeout is text on purpose: "90" must be accepted like a number. Spaces around the
    // adapter and the header name are there to be trimmed, and the adapter's capitals to be
    // lowered.
    const Json record = {{"base_url", "https://r.test"},
                         {"timeout", "90"},
                         {"chat_path", "/c"},
                         {"image_path", ""},
                         {"vision_adapter", "  Gemini_Native "},
                         {"auth_header", " api-key "},
                         {"headers", {{"X-A", 1}}}};
    const auto client = APIClient::from_relay(record, KEY, dir.path(), 30);
    // The last argument of from_relay is an upper limit: the record asks for 90, the limit is 30,
    // so 30 wins.
    EXPECT_EQ(client->default_timeout(), 30);  // capped
    EXPECT_EQ(client->chat_path(), QStringLiteral("/c"));
    EXPECT_EQ(client->image_path(), QString());  // present and empty stays empty
    // No vision_path is given, so it takes the record's chat_path, "/c", rather than the fixed
    // "/chat/completions".
    EXPECT_EQ(client->vision_path(), QStringLiteral("/c"));
    EXPECT_EQ(client->vision_adapter(), QStringLiteral("gemini_native"));
    EXPECT_EQ(client->auth_header(), QStringLiteral("api-key"));
    // The number stays a number here; it becomes text only when the headers are built. The extra
    // parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(client->extra_headers(), (Json{{"X-A", 1}}));
}

TEST(APIClientUrls, ResolveUrl) {
    ClientFixture fx;
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    // A path that already begins with the base's own path is not doubled: "/v1" plus "/v1/models"
    // gives one "/v1". The match is by whole segment, so "/v10/models" is appended and becomes
    // "/v1/v10/models". Paths under "/api" or "/v1beta" start at the host root instead, dropping
    // the base's path but keeping user, password and port. A full http or https address is
    // returned as it is, even for another host.
    const Case cases[] = {
        {"https://r.test/v1", "/models", "https://r.test/v1/models"},
        {"https://r.test/v1", "models", "https://r.test/v1/models"},
        {"https://r.test/v1", "/v1/models", "https://r.test/v1/models"},
        {"https://r.test/v1", "v1/models", "https://r.test/v1/models"},
        {"https://r.test/v1", "//v1/models", "https://r.test/v1/models"},
        {"https://r.test/v1", "/v1", "https://r.test/v1"},
        {"https://r.test/v1", "/v10/models", "https://r.test/v1/v10/models"},
        {"https://r.test/v1", "/api/models", "https://r.test/api/models"},
        {"https://r.test/v1", "/v1beta/models/g:generateContent",
         "https://r.test/v1beta/models/g:generateContent"},
        {"https://r.test/v1", "https://other.test/x", "https://other.test/x"},
        {"https://r.test/v1", "http://other.test/x", "http://other.test/x"},
        {"https://r.test", "/models", "https://r.test/models"},
        {"https://r.test/", "/models", "https://r.test/models"},
        {"https://r.test/v1//", "/models", "https://r.test/v1/models"},
        {"http://u:p@r.test:8080/openai/v1", "/openai/v1/chat",
         "http://u:p@r.test:8080/openai/v1/chat"},
        {"http://u:p@r.test:8080/openai/v1", "/api/x", "http://u:p@r.test:8080/api/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        // These bases go through the constructor, not from_relay, so the rows ending in slashes
        // show that stripping them does not depend on reading a record.
        EXPECT_EQ(fx.make(QString::fromUtf8(c.base))->resolve_url(QString::fromUtf8(c.path)),
                  QString::fromUtf8(c.url));
    }
}

TEST(APIClientUrls, Candidates) {
    ClientFixture fx;
    const auto client = fx.make(QStringLiteral("https://r.test/v1"));
    struct Case {
        QString kind, configured;
        QStringList expected;
    };
    // The configured path comes first, then the kind's fallbacks in fixed order, skipping one
    // equal to the configured path: "/api/chat/completions" moves to the front and is not
    // repeated. An empty configured path adds no entry, and an unknown kind has no fallbacks, so
    // both together give an empty list. Order matters, since the lists are compared element by
    // element.
    const Case cases[] = {
        {"chat", "/chat/completions", {"/chat/completions", "/api/chat/completions"}},
        {"chat", "/api/chat/completions", {"/api/chat/completions", "/chat/completions"}},
        {"chat", "", {"/chat/completions", "/api/chat/completions"}},
        {"chat", "/custom", {"/custom", "/chat/completions", "/api/chat/completions"}},
        {"models", "/models", {"/models", "/api/models"}},
        {"image",
         "/images/generations",
         {"/images/generations", "/api/images/generations", "/api/image/create", "/images/generate",
          "/api/images/create"}},
        {"image_edit",
         "/x",
         {"/x", "/images/edits", "/api/images/edits", "/api/image/edit", "/images/edit"}},
        {"unknown", "/only", {"/only"}},
        {"unknown", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.kind + " " + c.configured).toStdString());
        EXPECT_EQ(client->_candidates(c.kind, c.configured), c.expected);
    }
}

TEST(APIClientHeaders, AuthenticationPlaceholdersAndOverrides) {
    ClientFixture fx;
    using H = RequestHeaders;
    // Must equal the client's own agent text exactly; every row expects it except the one that
    // overrides it with "Mine/1".
    const QString ua = QStringLiteral("PavroAI-Toolbox/11.1");
    const QString json = QStringLiteral("application/json");
    struct Case {
        const char* name;
        Json headers;
        Json paths;
        H per_call;
        H expected;
    };
    // A key header such as x-api-key, in any case, or the one named by auth_header, takes the
    // place of the Bearer header. Its value becomes the key when it is empty or just a
    // placeholder; with other text around the placeholder it is left alone, so X-Auth keeps "Token
    // ${API_KEY}" while the ordinary X-Other becomes "Token sk-test". Ordinary headers leave
    // Authorization in place, as X-All shows. A replacing header brings its own spelling of the
    // name, and the old spelling must not remain beside it.
    const Case cases[] = {
        {"bearer by default",
         Json::object(),
         Json::object(),
         {},
         {{"Content-Type", json}, {"User-Agent", ua}, {"Authorization", "Bearer sk-test"}}},
        {"x-api-key placeholder carries the key",
         {{"x-api-key", "${API_KEY}"}},
         Json::object(),
         {},
         {{"Content-Type", json}, {"User-Agent", ua}, {"x-api-key", "sk-test"}}},
        {"x-goog-api-key with {API_KEY}",
         {{"x-goog-api-key", "{API_KEY}"}},
         Json::object(),
         {},
         {{"Content-Type", json}, {"User-Agent", ua}, {"x-goog-api-key", "sk-test"}}},
        {"api-key with <API_KEY>",
         {{"Api-Key", "<API_KEY>"}},
         Json::object(),
         {},
         {{"Content-Type", json}, {"User-Agent", ua}, {"Api-Key", "sk-test"}}},
        {"empty auth value carries the key",
         {{"X-Api-Key", ""}},
         Json::object(),
         {},
         {{"Content-Type", json}, {"User-Agent", ua}, {"X-Api-Key", "sk-test"}}},
        {"auth_header without an extra header",
         Json::object(),
         {{"auth_header", " api-key "}},
         {},
         {{"Content-Type", json}, {"User-Agent", ua}, {"api-key", "sk-test"}}},
        {"auth header value with text around the placeholder is sent unchanged",
         {{"X-Auth", "Token ${API_KEY}"}, {"X-Other", "Token ${API_KEY}"}},
         {{"auth_header", "X-Auth"}},
         {},
         {{"Content-Type", json},
          {"User-Agent", ua},
          {"X-Auth", "Token ${API_KEY}"},
          {"X-Other", "Token sk-test"}}},
        {"placeholders replaced in order",
         {{"X-All", "${API_KEY}|{API_KEY}|<API_KEY>"}},
         Json::object(),
         {},
         {{"Content-Type", json},
          {"User-Agent", ua},
          {"Authorization", "Bearer sk-test"},
          {"X-All", "sk-test|sk-test|sk-test"}}},
        {"extra headers replace built-in ones without regard to case",
         {{"user-agent", "Mine/1"}, {"content-type", "text/plain"}, {"X-N", 5}},
         Json::object(),
         {},
         {{"content-type", "text/plain"},
          {"user-agent", "Mine/1"},
          {"Authorization", "Bearer sk-test"},
          {"X-N", "5"}}},
        {"per-call headers come last and replace",
         Json::object(),
         Json::object(),
         {{"authorization", "Bearer other"}, {"X-Call", "1"}},
         {{"Content-Type", json},
          {"User-Agent", ua},
          {"authorization", "Bearer other"},
          {"X-Call", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The auth_header setting travels in the paths object, not among the headers, which is why
        // a row can name a key header without giving it a value.
        const auto client = fx.make(QStringLiteral("https://r.test/v1"), c.headers, 5, c.paths);
        EXPECT_EQ(client->_headers(c.per_call), c.expected);
    }
}
