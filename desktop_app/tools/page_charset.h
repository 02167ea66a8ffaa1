// The text of a fetched page: the charset its Content-Type names, read the
// way browsers read it, so that the addresses a page holds come out as the
// page means them.
#pragma once

#include <QString>

#include <string>

namespace pavro {

// The charset parameter of a Content-Type value, unquoted; empty when none.
QString charset_of(const QString& content_type);

// The text of a page in the charset its Content-Type names (UTF-8 when none;
// GB2312 read as GBK; Big5 and EUC-KR as the WHATWG encoding tables read
// them); bytes that do not decode are dropped. Throws OperationFailed for a
// charset the program cannot decode.
QString decode_page(const std::string& body, const QString& content_type);

}  // namespace pavro
