// The client of one OpenAI-compatible relay used with one API key: endpoint
// resolution with fallback paths, authentication headers, one retry after a
// time-out, and the model list, chat, vision and image calls built on them.
//
// One client serves all worker threads of a job at once without a lock: the
// calls only read its configuration and build their own URL, headers and body;
// the only state they write (`last_usage`) and the output folder a job may
// redirect are guarded internally.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/errors.h"
#include "backend/relay_catalog.h"

namespace pavro {

class AnswerSpool;

// Headers of one request in sending order; names are unique without regard to
// case (a later entry replaces an earlier one of the same name).
using RequestHeaders = std::vector<std::pair<QString, QString>>;

// Fallback paths per request kind, tried in this order after the configured path.
extern const QMap<QString, QStringList> COMMON_PATHS;

// The identification the program sends with every request.
inline constexpr char USER_AGENT[] = "PavroAI-Toolbox/11.1";

// The images one image call saved, in the order of the answer, and the usage
// the relay reported. Behaves like a list of paths.
struct ImageResult {
    QStringList paths;
    nlohmann::ordered_json usage = nlohmann::ordered_json::object();
    // Where in the answer the images were found (AnswerImages::shape).
    QString shape;

    ImageResult() = default;
    explicit ImageResult(QStringList saved,
                         nlohmann::ordered_json reported = nlohmann::ordered_json::object())
        : paths(std::move(saved)), usage(std::move(reported)) {}

    bool empty() const { return paths.isEmpty(); }
    qsizetype size() const { return paths.size(); }
    const QString& operator[](qsizetype index) const { return paths.at(index); }
    QStringList::const_iterator begin() const { return paths.cbegin(); }
    QStringList::const_iterator end() const { return paths.cend(); }
    operator const QStringList&() const { return paths; }
};

class APIClient {
  public:
    using Json = nlohmann::ordered_json;

    // `headers`: the relay's extra headers (a JSON object; anything else counts
    // as none). `paths`: a map holding the endpoint keys, normally the whole
    // relay record. An empty `output_dir` means "output" in the working folder;
    // the folder is created here.
    APIClient(QString base_url, QString api_key, QString output_dir = {}, Json headers = {},
              int timeout = 120, const Json& paths = Json::object());
    virtual ~APIClient() = default;
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    // A client for `relay` (absent keys read as their defaults): its base URL,
    // headers, time-out (capped at `timeout_cap` when given) and the record
    // itself as the endpoint paths.
    static std::unique_ptr<APIClient> from_relay(const RelayRecord& relay, const QString& api_key,
                                                 const QString& output_dir = {},
                                                 std::optional<int> timeout_cap = std::nullopt);

    const QString& base() const { return _base; }
    const QString& key() const { return _key; }
    const Json& extra_headers() const { return _extra_headers; }
    int default_timeout() const { return _default_timeout; }
    const QString& models_path() const { return _models_path; }
    const QString& chat_path() const { return _chat_path; }
    const QString& image_path() const { return _image_path; }
    const QString& image_edit_path() const { return _image_edit_path; }
    const QString& vision_adapter() const { return _vision_adapter; }
    const QString& vision_path() const { return _vision_path; }
    const QString& image_adapter() const { return _image_adapter; }
    const QString& auth_header() const { return _auth_header; }

    QString output_dir() const;
    // Points later image calls at another folder (created here).
    void set_output_dir(const QString& folder);
    // The usage map of the latest image call (an empty object before any).
    Json last_usage() const;

    // How the client waits before trying a rate-limited request again, and
    // where it reports what it does on its own (that wait, a request member
    // left out for a strict upstream). `wait` may throw to end the request at
    // once (a stopped job); by default it sleeps and nothing is reported. Set
    // before the calls begin.
    using WaitFunction = std::function<void(int seconds)>;
    using LogFunction = std::function<void(const QString& message)>;
    void set_rate_limit_hooks(WaitFunction wait, LogFunction log);

    // The absolute URL of a configured path.
    virtual QString resolve_url(const QString& path) const;
    // The configured path, then the kind's fallback paths, without empty
    // entries and repeats.
    virtual QStringList _candidates(const QString& kind, const QString& configured) const;
    // The headers of a JSON request, `extra` (per-call headers) last.
    virtual RequestHeaders _headers(const RequestHeaders& extra = {}) const;
    // One JSON exchange. `timeout` absent or 0: the client's default.
    virtual Json _request_once(const QString& path,
                               const std::optional<Json>& payload = std::nullopt,
                               const QString& method = QStringLiteral("POST"),
                               std::optional<int> timeout = std::nullopt,
                               const RequestHeaders& extra_headers = {}) const;
    // Whether a failure (or its cause) is a time-out or a refused, reset or
    // aborted connection.
    static bool _retryable(const std::exception& error);
    // `_request_once` over the candidate paths of `kind` (the path alone
    // without a kind), moving on after 404 and 405 and trying a path once more
    // 1.5 s after a time-out.
    virtual Json request(const QString& path, const std::optional<Json>& payload = std::nullopt,
                         const QString& method = QStringLiteral("POST"),
                         std::optional<int> timeout = std::nullopt,
                         const RequestHeaders& extra_headers = {}, const QString& kind = {}) const;

    // The relay's raw answer to the model-list request.
    virtual Json test() const;
    // The model ids, without repeats, sorted without regard to case.
    virtual QStringList list_models() const;
    // The answer text; the image is attached only when `image_path` names a file.
    virtual QString chat(const QString& model, const QString& prompt,
                         const QString& image_path = {}) const;
    // The description of an image, over the relay's vision adapter.
    virtual QString vision(const QString& model, const QString& prompt,
                           const QString& image_path) const;

    virtual ImageResult image(const QString& model, const QString& prompt, int n = 1,
                              const QString& size = QStringLiteral("1024x1024"),
                              const QString& quality = {}, const QString& resolution = {},
                              const QString& aspect_ratio = {}, const QString& image_size = {});
    virtual ImageResult image_edit(const QString& model, const QString& prompt,
                                   const QString& image_path, int n = 1,
                                   const QString& size = QStringLiteral("1024x1024"),
                                   const QString& quality = {}, const QString& resolution = {},
                                   const QString& aspect_ratio = {}, const QString& image_size = {},
                                   const QString& output_stem = {});
    // One multipart exchange; `chunks` are sent joined.
    virtual Json _multipart_once(const QString& candidate, const std::vector<QByteArray>& chunks,
                                 const QByteArray& boundary,
                                 std::optional<int> timeout = std::nullopt) const;
    // 1K/2K/4K to the relays' quality names; other values unchanged.
    static QString _relay_quality(const QString& value);

  protected:
    // `image` and `image_edit` over the chat path ("openai_chat") or Gemini
    // generate-content ("gemini"); `image_path` empty for a generation.
    ImageResult _image_by_adapter(const QString& model, const QString& prompt,
                                  const QString& image_path, const QString& aspect_ratio,
                                  const QString& image_size, const QString& output_stem);
    // Saves the images of an image answer; `stem` empty names them
    // "{prefix}_{stamp}_{idx}.png".
    // Images read into `spool` as the answer arrived are published from there.
    ImageResult _save_answer(const Json& answer, const QString& prefix, const QString& stem,
                             AnswerSpool* spool = nullptr);

    // The names of the headers the relay's record adds: its extra headers and
    // its auth header.
    QStringList _record_header_names() const;
    // Reports and waits out the `retry`-th wait of a rate-limited request.
    void _wait_for_rate_limit(int seconds, int retry) const;
    // The request members a strict upstream refused: left out of every later
    // request of this client.
    std::set<std::string> _refused_members() const;
    // The member of `members` that a 400 `error` refuses as unknown, if any;
    // it is then remembered and reported.
    std::optional<std::string> _refused_member(const EndpointError& error,
                                               const std::vector<std::string>& members) const;

  private:
    QString _base;
    QString _key;
    Json _extra_headers;
    int _default_timeout;
    QString _models_path, _chat_path, _image_path, _image_edit_path;
    QString _vision_adapter, _vision_path, _auth_header, _image_adapter;

    mutable std::mutex _state_mutex;
    QString _output_dir;
    Json _last_usage = Json::object();
    WaitFunction _rate_limit_wait;
    LogFunction _rate_limit_log;
    mutable std::set<std::string> _refused;
};

}  // namespace pavro
