// The text form in which saved API keys are kept in the database.
//
// Written: this platform's user-bound envelope ("dpapi:" on Windows, "sodium:"
// elsewhere). Read: that envelope, and the older "b64:<Base64>" and bare Base64
// forms, which still occur in databases written by earlier versions.
#pragma once

#include <QString>

namespace pavro {

// The envelope of `value`; throws StoreError when the key cannot be protected.
// The key is never returned in the clear nor merely Base64-encoded.
QString protect_secret(const QString& value);

// The key inside `value`, tried in this order:
//  1. "b64:" + Base64 of UTF-8 -> the text; anything else after "b64:" throws StoreError;
//  2. this platform's envelope -> the text, when the current user can open it;
//  3. bare Base64 of UTF-8 -> the text;
//  4. otherwise `value` unchanged (e.g. another account's or another platform's envelope).
// Also throws StoreError when this user's own protection is unusable (a key file
// that cannot be read), rather than passing an envelope off as foreign.
QString unprotect_secret(const QString& value);

}  // namespace pavro
