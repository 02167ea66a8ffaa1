// The text form in which saved API keys are kept in the database.
//
// Written: this platform's user-bound envelope ("dpapi:" on Windows, "sodium:"
// elsewhere). Read: that envelope, and the older "b64:<Base64>" and bare Base64
// forms, which still occur in databases written by earlier versions.
#pragma once

#include <QString>

namespace pavro {

// The envelope of `value`; throws StoreError when the key cannot be protected
// ("本机密钥文件不可用：{reason}；无法保存新的 Key" when the user's key file is
// unusable; it is never replaced). The key is never returned in the clear nor
// merely Base64-encoded.
QString protect_secret(const QString& value);

// The key inside `value`, tried in this order:
//  1. "b64:" + Base64 of UTF-8 -> the text; anything else after "b64:" throws StoreError;
//  2. an envelope ("sodium:", "dpapi:") -> the text when the current user can
//     open it; otherwise SavedKeyUnreadable: "本机密钥文件不可用：{reason}；已保存的
//     Key 暂时无法使用" when the user's key file is unusable or gone, another
//     message for a damaged envelope or one sealed by another key, account
//     or system. An envelope is never handed back as if it were the key;
//  3. bare Base64 of UTF-8 -> the text;
//  4. otherwise `value` unchanged (a key once stored in the clear).
QString unprotect_secret(const QString& value);

}  // namespace pavro
