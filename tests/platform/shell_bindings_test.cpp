/*
 * Tests the pure helpers behind the desktop shell bindings. One check decides which URLs may be
 * opened in the desktop browser. Others build file-dialog glob patterns from extensions and escape
 * notification bodies when the server takes markup. The last turns a dropped text/uri-list into
 * local paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace fs = std::filesystem;
using namespace tarvex::platform;

TEST(ShellBindings, OnlyWebLinksGoToTheDesktop) {
  struct Case {
    const char* url;
    bool web;
  };
  // Only http and https links with a host and no spaces or line breaks count. Local files, script
  // URLs, the app's own scheme, mail links and an empty host are all refused.
  const Case cases[] = {
      {"https://www.tarvex.example/pair?code=K7Q", true},
      {"http://127.0.0.1:8080/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tarvex://localhost/settings", false},
      {"mailto:someone@example.com", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"https://x.example/a b", false},
      {"https://x.example/\n--help", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_url(c.url), c.web) << c.url;
}

TEST(ShellBindings, ReplayFilterMatchesBothSpellings) {
  std::vector<std::string> exts{"StormReplay"};
  // A mixed-case extension yields its pattern as given plus a lower-case one, so either spelling
  // on disk matches.
  EXPECT_EQ(file_filter_patterns(exts), (std::vector<std::string>{"*.StormReplay", "*.stormreplay"}));
  // Lower case already: one pattern; empty extensions are no pattern at all.
  std::vector<std::string> more{"json", "", "JSON"};
  // "JSON" gives only "*.JSON" because its lower-case form is already in the result; order follows
  // the input.
  EXPECT_EQ(file_filter_patterns(more), (std::vector<std::string>{"*.json", "*.JSON"}));
}

TEST(ShellBindings, NotificationBodyEscapedOnlyForMarkupServers) {
  const std::string body = "Tomb of the <Spider> Queen & Co \"1\" 'b' (a<b>.StormReplay)";
  // With markup, each of the five characters < > & " ' becomes its entity; without it, the body is
  // passed through unchanged.
  EXPECT_EQ(notification_body(body, true),
            "Tomb of the &lt;Spider&gt; Queen &amp; Co &quot;1&quot; &apos;b&apos; (a&lt;b&gt;.StormReplay)");
  EXPECT_EQ(notification_body(body, false), body);
}

TEST(ShellBindings, DroppedUriListGivesLocalPaths) {
  // The list mixes CRLF and bare LF endings and contains a comment line, a blank line and a last
  // line with no newline. Only file URIs with an empty or localhost host survive. Entries with a
  // malformed escape or an escaped NUL are dropped.
  const std::string list =
      "# dragged from the file manager\r\n"
      "file:///home/p/Replays/Cursed%20Hollow%20(2).StormReplay\r\n"
      "file://localhost/home/p/Accounts\r\n"
      "file:///home/p/%C3%9Cber.StormReplay\n"
      "file://otherhost/share/x.StormReplay\r\n"
      "https://example.com/x.StormReplay\r\n"
      "file:///bad%zz\r\n"
      "file:///cut%00short\r\n"
      "\r\n"
      "file:///last-without-newline";
  EXPECT_EQ(paths_from_uri_list(list), (std::vector<fs::path>{
                                           "/home/p/Replays/Cursed Hollow (2).StormReplay",
                                           "/home/p/Accounts",
                                           "/home/p/\xC3\x9C" "ber.StormReplay",
                                           "/last-without-newline",
                                       }));
  EXPECT_TRUE(paths_from_uri_list("").empty());
}
