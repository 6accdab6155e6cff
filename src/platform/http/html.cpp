/*
 * Appends text to HTML output byte by byte, so UTF-8 passes through unchanged and existing
 * references are escaped again.
 */
#include "platform/http/html.h"

namespace http {

void appendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

}  // namespace http
