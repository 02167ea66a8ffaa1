// Checks of the Windows half of the platform layer, built with MinGW and run
// under Wine (GoogleTest is not available for that toolchain). Prints one line
// per check and closes with "N passed, N failed"; exits non-zero on a failure.
//
// Run with the argument "hold <mutex name> <event name>" it is also the helper
// process that holds a guard until the event is set.
#include "desktop_app/platform/base64.h"
#include "desktop_app/platform/platform_error.h"
#include "desktop_app/platform/secret_protection.h"
#include "desktop_app/platform/single_instance.h"
#include "desktop_app/platform/system_charsets.h"
#include "tests/platform/charset_cases.h"

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs the Windows checks in a fixed order from wmain and counts their results here; the exit code
// depends on the failures. A failed check does not stop the run, but an exception skips whatever
// remains and counts as one failure. To test the guard between processes, the program starts
// itself again in the "hold" role, and the two sides keep step through a pair of named events. The
// other checks cover activation of a running copy, DPAPI envelopes and the system's code pages,
// all within this one process.
int passed = 0;
int failed = 0;

// Only records the result and returns, so a caller whose next step depends on it has to test the
// condition itself.
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "[ OK ]" : "[FAIL]", what.c_str());
    (ok ? passed : failed) += 1;
}

// These names are visible to other processes, so the process id keeps runs at the same time apart:
// stem "Local" in process 1234 gives "PavroAI.Test.Local.1234".
std::wstring unique_name(const wchar_t* stem) {
    return std::wstring(L"PavroAI.Test.") + stem + L"." + std::to_wstring(GetCurrentProcessId());
}

// The exit code tells the parent how far the helper got: 2 when the mutex was not free, 3 when an
// event could not be opened, 0 when it held the guard to the end.
int hold_until_event(const std::wstring& mutex_name, const std::wstring& event_name) {
    pavro::InstanceGuard guard = pavro::try_instance_mutex(mutex_name);
    if (!guard.acquired()) {
        return 2;
    }
    // The events are opened, not created, so the parent has to create both before it starts the
    // helper. SetEvent needs the right to modify; `done` is only waited on.
    HANDLE ready =
        OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, (event_name + L".ready").c_str());
    HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, (event_name + L".done").c_str());
    if (ready == nullptr || done == nullptr) {
        return 3;
    }
    // Signalled only once the mutex is held, so the parent cannot try for the name too early.
    SetEvent(ready);
    // The limit lets the helper end by itself if the parent dies without setting the event.
    WaitForSingleObject(done, 30000);
    // Ends without releasing: the system must drop the mutex with the process.
    guard.keep_for_process_life();
    return 0;
}

void named_mutex_in_one_process() {
    const std::wstring name = unique_name(L"Local");
    pavro::InstanceGuard first = pavro::try_instance_mutex(name);
    check(first.acquired(), "first CreateMutexW holds the name");
    pavro::InstanceGuard second = pavro::try_instance_mutex(name);
    check(second.state() == pavro::InstanceState::HeldElsewhere,
          "second CreateMutexW on the same name reports ERROR_ALREADY_EXISTS");
    // `second` is still in scope. Had it kept the handle that CreateMutexW gave it, the name would
    // still exist and `third` would be refused.
    first.release();
    pavro::InstanceGuard third = pavro::try_instance_mutex(name);
    check(third.acquired(), "after the holder closes its handle the name is free again");
}

void named_mutex_across_processes(const std::wstring& self) {
    const std::wstring name = unique_name(L"Child");
    const std::wstring event = unique_name(L"Event");
    // Both events are manual-reset and start unset, so a signal stays visible even if it comes
    // before the other side begins to wait.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (event + L".ready").c_str());
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, (event + L".done").c_str());
    // The quotes keep a program path with spaces in one piece. The helper sees four arguments, the
    // path, "hold", the mutex name and the event stem, which is what wmain tests for.
    std::wstring command = L"\"" + self + L"\" hold " + name + L" " + event;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    // With no application name given, the first part of the command line selects the program.
    // CreateProcessW may write to that buffer, so it comes from a non-const string. Handles are
    // not inherited; the helper reaches the events by name.
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &child);
    check(started != FALSE, "helper process starts");
    // Without a helper each wait below would only run into its time limit.
    if (!started) {
        return;
    }
    const bool child_ready = WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0;
    check(child_ready, "helper process holds the mutex");
    pavro::InstanceGuard while_held = pavro::try_instance_mutex(name);
    // child_ready is part of the condition so that a helper which never reported cannot count as a
    // proven refusal.
    check(child_ready && while_held.state() == pavro::InstanceState::HeldElsewhere,
          "a guard held by another process refuses this one");
    SetEvent(done);
    const bool ended = WaitForSingleObject(child.hProcess, 30000) == WAIT_OBJECT_0;
    // Starts at 1, so a failed query is not taken for success. A helper that is still running
    // gives a non-zero code as well.
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    check(ended && code == 0, "helper process ends");
    // The helper ended without releasing. Its process handle is still open here, but that keeps
    // only the process object alive and not the mutex handle the helper held.
    pavro::InstanceGuard after = pavro::try_instance_mutex(name);
    check(after.acquired(), "after the holder has ended a new start succeeds");
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(ready);
    CloseHandle(done);
}

// Takes the program's own guard and not a test name, and the guard stays with this process
// afterwards. The first check therefore holds only if nothing earlier in the run has taken it.
void acquire_single_instance_shows_notice_once() {
    std::vector<std::pair<std::string, std::string>> shown;
    const pavro::AlreadyRunningNotice record =
        [&](const std::string& title, const std::string& text) { shown.emplace_back(title, text); };
    check(pavro::acquire_single_instance(record), "first acquire_single_instance goes on");
    check(shown.empty(), "no notice for the first copy");
    check(!pavro::acquire_single_instance(record), "second acquire_single_instance is refused");
    // The size is tested first, so shown[0] is read only when exactly one notice was recorded.
    check(shown.size() == 1 && shown[0].first == "Pavro AI" &&
              shown[0].second == "Pavro AI已经在运行，请使用已有窗口。",
          "refusal shows the notice titled \"Pavro AI\" with the running text");

    // Once the running copy listens, a later start brings it forward instead.
    HANDLE heard = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const std::unique_ptr<pavro::ActivationListener> listener =
        pavro::listen_for_activation([heard] { SetEvent(heard); });
    check(listener != nullptr, "the running copy listens for later starts");
    // Forgets the notice from the refusal above, so the next check of `shown` is about the coming
    // call alone.
    shown.clear();
    check(!pavro::acquire_single_instance(record), "a later start with a listening copy ends");
    check(shown.empty(), "it shows no notice");
    // Waits for the handler's signal instead of assuming that it ran before the call above
    // returned.
    check(WaitForSingleObject(heard, 10000) == WAIT_OBJECT_0,
          "the running copy is asked to come forward");
    CloseHandle(heard);
}

void a_later_start_reaches_the_listening_copy() {
    const std::string name = "PavroAI.Test.Activate." + std::to_string(GetCurrentProcessId());
    check(!pavro::request_activation(std::string(), name), "nobody listens: nobody is told");
    HANDLE heard = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    {
        // The block destroys the listener before the last request is made, and `heard` is closed
        // only after that.
        pavro::ActivationListener listener(std::string(), name, [heard] { SetEvent(heard); });
        check(pavro::request_activation(std::string(), name), "a listening copy takes the request");
        check(WaitForSingleObject(heard, 10000) == WAIT_OBJECT_0,
              "the listening copy's handler runs");
    }
    check(!pavro::request_activation(std::string(), name),
          "a copy that stopped listening is not told");
    CloseHandle(heard);
}

void dpapi_round_trip() {
    // The explicit length 3 keeps the byte after the NUL in the last secret.
    const std::vector<std::string> secrets = {"sk-test-123", "", "密钥 ünïcödé",
                                              std::string("a\0b", 3)};
    for (const std::string& secret : secrets) {
        const std::string envelope = pavro::protect_user_secret(secret);
        check(envelope.rfind("dpapi:", 0) == 0, "envelope starts with dpapi:");
        // An empty string is found at position 0 of any text, so this search would report a leak
        // for the empty secret.
        if (!secret.empty()) {
            check(envelope.find(secret) == std::string::npos,
                  "envelope does not hold the secret in the clear");
        }
        const std::optional<std::string> back = pavro::unprotect_user_secret(envelope);
        // `back` is tested before it is read, so a refusal shows up as a failed check and not as
        // access to an empty optional.
        check(back && *back == secret,
              "DPAPI round trip of a " + std::to_string(secret.size()) + "-byte secret");
    }
}

void dpapi_refuses_what_is_not_ours() {
    // The tail holds the encrypted data and its signature (Wine, like Windows,
    // checks those; some header fields are not covered).
    const std::string blob = *pavro::base64_decode(pavro::protect_user_secret("sk-live").substr(6));
    // The damage goes to the last byte because the signature lies at the end. XOR with a non-zero
    // value is certain to change the byte while the length stays the same.
    std::string flipped = blob;
    flipped.back() = static_cast<char>(flipped.back() ^ 0x5A);
    check(!pavro::unprotect_user_secret("dpapi:" + pavro::base64_encode(flipped)),
          "a DPAPI blob with a damaged signature is refused, not thrown");
    // Still valid Base64 once encoded again, so the refusal has to come from the data and not from
    // the text form.
    const std::string truncated = blob.substr(0, blob.size() - 1);
    check(!pavro::unprotect_user_secret("dpapi:" + pavro::base64_encode(truncated)),
          "a truncated DPAPI blob is refused, not thrown");
    // The last three never reach decryption with usable data: one has the right prefix but bad
    // Base64, one has a foreign prefix and one has none.
    check(!pavro::unprotect_user_secret("dpapi:not base64!"), "dpapi: with bad Base64 is refused");
    check(!pavro::unprotect_user_secret("sodium:AAAA"), "another platform's envelope is not ours");
    check(!pavro::unprotect_user_secret("c2stbGl2ZQ=="), "bare Base64 is not ours");
}

void code_pages_read_the_table() {
    for (const pavro::charset_cases::Case& c : pavro::charset_cases::READABLE) {
        const std::optional<pavro::SystemDecodedText> decoded =
            pavro::decode_with_system_charset(c.charset, c.bytes);
        // The error flag has to be clear as well, so the right text with a reported error still
        // fails.
        check(decoded && decoded->text == c.text && !decoded->had_errors,
              "MultiByteToWideChar reads " + std::string(c.charset));
    }
    const pavro::charset_cases::Case& broken = pavro::charset_cases::BROKEN;
    const std::optional<pavro::SystemDecodedText> cut =
        pavro::decode_with_system_charset(broken.charset, broken.bytes);
    // Expects the readable part unchanged and a single U+FFFD for the cut character.
    check(cut && cut->had_errors && cut->text == std::u16string(broken.text) + u"\uFFFD",
          "a character cut off at the end is reported, marked U+FFFD, and the text before it kept");
    // The space cannot complete the character that the first 0xD6 opens, so one mark stands for
    // that byte and reading goes on at the space.
    const std::optional<pavro::SystemDecodedText> bad =
        pavro::decode_with_system_charset("GBK", "\xD6 \xD6\xD0");
    check(bad && bad->had_errors && bad->text == u"\uFFFD \u4E2D",
          "a bad byte is reported, marked U+FFFD, and the characters after it still read");
    check(!pavro::decode_with_system_charset(pavro::charset_cases::UNKNOWN_CHARSET, "abc"),
          "an unknown character set has no code page");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Only exactly three arguments after the program name, the first being "hold", select the
    // helper role; any other command line runs the checks.
    if (argc == 4 && std::wstring(argv[1]) == L"hold") {
        return hold_until_event(argv[2], argv[3]);
    }
    try {
        named_mutex_in_one_process();
        std::wstring self(MAX_PATH, L'\0');
        // GetModuleFileNameW returns the number of characters written without the terminator, so
        // the resize cuts the MAX_PATH buffer down to the path itself.
        self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
        named_mutex_across_processes(self);
        a_later_start_reaches_the_listening_copy();
        acquire_single_instance_shows_notice_once();
        dpapi_round_trip();
        dpapi_refuses_what_is_not_ours();
        code_pages_read_the_table();
    } catch (const std::exception& e) {
        // Goes through check() so that the failure is printed and counted, which makes the exit
        // code non-zero although the remaining checks did not run.
        check(false, std::string("unexpected exception: ") + e.what());
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
