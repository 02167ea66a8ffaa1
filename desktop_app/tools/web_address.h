// Web address handling for the collection tool: what counts as a web address,
// reference resolution (RFC 3986), percent-decoding of image addresses and the
// encoding that makes an address as a page wrote it sendable.
#pragma once

#include <QString>

namespace pavro {

// A text that begins with "http://" or "https://", exactly so, in lower case.
bool is_web_address(const QString& text);

// Resolves `reference` against `base` (RFC 3986, section 5): absolute addresses
// keep their parts, "//host/..." takes the base's scheme, anything else is
// joined to the base's path with its dot segments removed. Surrounding white
// space of the reference is ignored and the scheme comes out in lower case.
QString resolve_reference(const QString& base, const QString& reference);

// The scheme of `address` in lower case, empty when it has none.
QString address_scheme(const QString& address);

// The path component of `address` (no query, no fragment).
QString address_path(const QString& address);

// Decodes every %XX escape; each run of escapes is read as UTF-8, an invalid
// sequence giving U+FFFD. A "%" without two hexadecimal digits stays as is.
QString percent_decode(const QString& text);

// Makes an address sendable without changing what it names: every character
// that may not stand in a URI (white space, controls, non-ASCII text, quotes,
// braces...) becomes %XX escapes of its UTF-8 bytes, a "%" that starts no
// escape becomes %25, and a non-ASCII host becomes its ASCII (punycode) form.
// Escapes already in the address are kept as written: decoding them would
// turn %23, %3F, %2F, %26, %2B into the separators they stand for.
QString encode_for_request(const QString& address);

}  // namespace pavro
