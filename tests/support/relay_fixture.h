// Fixtures for tests of the relay client: a fake relay on loopback with a
// temporary folder, clients made from relay records pointing at it, input
// files, and a helper to examine a failure as thrown.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/api_client.h"
#include "tests/support/fake_http_server.h"

namespace pavro::test_support {

// Two small images the fake relays answer with: a PNG and a JPEG by their
// first bytes, each recognisable in what a call saved.
inline const QByteArray IMAGE_A("\x89PNG\r\n\x1a\nimage-a", 15);
inline const QByteArray IMAGE_B("\xff\xd8\xffimage-b", 10);

inline std::string b64(const QByteArray& bytes) {
    return bytes.toBase64().toStdString();
}

struct RelayFixture {
    FakeHttpServer server;
    QTemporaryDir dir;
    QString out = dir.filePath(QStringLiteral("out"));

    // A client for a record whose base URL is the fake relay's "/v1".
    std::unique_ptr<APIClient> client(
        nlohmann::ordered_json record = nlohmann::ordered_json::object(), int timeout = 5) {
        record["base_url"] = server.url("/v1");
        record["timeout"] = timeout;
        return APIClient::from_relay(record, QStringLiteral("sk-test"), out);
    }
    // A file in the temporary folder holding `bytes`.
    QString input(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // The names of the files in the output folder.
    QStringList saved() const { return QDir(out).entryList(QDir::Files, QDir::Name); }
    // The JSON body of the latest request.
    nlohmann::ordered_json last_body() const {
        const auto received = server.requests();
        return received.empty() ? nlohmann::ordered_json()
                                : nlohmann::ordered_json::parse(received.back().body);
    }
};

inline QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// An image answer carrying `images` as "b64_json"; `tail` is inserted after "data".
inline std::string b64_answer(const std::vector<QByteArray>& images, const std::string& tail = "") {
    std::string data;
    for (const QByteArray& image : images) {
        data += std::string(data.empty() ? "" : ", ") + R"({"b64_json": ")" +
                image.toBase64().toStdString() + R"("})";
    }
    return R"({"data": [)" + data + "]" + tail + "}";
}

// Runs `check` on the failure as thrown (not a sliced copy), so that its
// dynamic type and attached cause can be examined.
template <typename Error, typename Call, typename Check>
void on_failure(Call&& call, Check&& check) {
    try {
        call();
    } catch (const Error& error) {
        check(error);
        return;
    }
    ADD_FAILURE() << "the call did not fail";
}

}  // namespace pavro::test_support
