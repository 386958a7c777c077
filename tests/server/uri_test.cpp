#include "server/Uri.h"

#include <gtest/gtest.h>

#include "server/HttpRequest.h"
#include "support/TestSupport.h"

namespace {

struct Parsed {
  const char* text;
  std::string scheme, username, password, host;
  std::uint64_t port;
  std::string path;
  bool rooted;
  std::string query, fragment;
};

TEST(Uri, ParsesTheComponentsOfHierarchicalUris) {
  const Parsed cases[] = {
      {"http://192.168.1.20:8080/Device.xml", "http", "", "", "192.168.1.20", 8080, "Device.xml", true, "", ""},
      {"http://host", "http", "", "", "host", 0, "", false, "", ""},
      {"http://h/a?x=1&y#frag", "http", "", "", "h", 0, "a", true, "x=1&y", "frag"},
      {"http://[fe80::1]:80/x", "http", "", "", "[fe80::1]", 80, "x", true, "", ""},
      {"http://[::1]", "http", "", "", "[::1]", 0, "", false, "", ""},
      {"ftp://user:secret@files.example:21/pub/a.txt", "ftp", "user", "secret", "files.example", 21, "pub/a.txt", true,
       "", ""},
      {"file:/etc/hosts", "file", "", "", "", 0, "etc/hosts", true, "", ""},
      {"urn+x.y-z:isbn:123", "urn+x.y-z", "", "", "", 0, "isbn:123", false, "", ""},
      {"http:", "http", "", "", "", 0, "", false, "", ""},
      {"http://h#only-fragment", "http", "", "", "h", 0, "", false, "", "only-fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const uri u(c.text);
    EXPECT_EQ(u.get_scheme(), c.scheme);
    EXPECT_EQ(u.get_username(), c.username);
    EXPECT_EQ(u.get_password(), c.password);
    EXPECT_EQ(u.get_host(), c.host);
    EXPECT_EQ(u.get_port(), c.port);
    EXPECT_EQ(u.get_path(), c.path);
    EXPECT_EQ(u.is_path_rooted(), c.rooted);
    EXPECT_EQ(u.get_query(), c.query);
    EXPECT_EQ(u.get_fragment(), c.fragment);
  }
}

TEST(Uri, SplitsTheQueryIntoArgumentsAtTheChosenSeparator) {
  const uri amp("http://h/p?a=1&b&c=x=y");
  EXPECT_EQ(amp.get_query_dictionary(), (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", "x=y"}}));
  const uri semi("http://h/p?a=1;b=2", uri::scheme_category::Hierarchical, uri::query_argument_separator::semicolon);
  EXPECT_EQ(semi.get_query_dictionary(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST(Uri, KeepsNonHierarchicalContentInOnePiece) {
  const uri mail("mailto:someone@example.org?subject=hi", uri::scheme_category::NonHierarchical);
  EXPECT_EQ(mail.get_content(), "someone@example.org");
  EXPECT_EQ(mail.get_query(), "subject=hi");
  EXPECT_THROW(mail.get_host(), std::domain_error);
  EXPECT_THROW(mail.get_path(), std::domain_error);
  EXPECT_THROW(mail.get_port(), std::domain_error);
  EXPECT_EQ(testsupport::errorText([&] { mail.get_port(); }),
            "The port component is only valid for hierarchical URIs.");
}

TEST(Uri, RefusesMalformedInputNamingTheFault) {
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"", "URIs cannot be of zero length."},
      {"nocolon", "End of URI found while parsing the scheme. Supplied URI was: \"nocolon\"."},
      {":x", "Scheme component cannot be zero-length. Supplied URI was: \":x\"."},
      {"ht*tp://h", "Invalid character found in the scheme component. Supplied URI was: \"ht*tp://h\"."},
      {"http://user@host/", "Username must be followed by a password. Supplied URI was: \"http://user@host/\"."},
      {"http://h:80a/x", "Invalid character while parsing the port. Supplied URI was: \"http://h:80a/x\"."},
      {"http://[::1/x",
       "End of content component encountered while parsing the host component. Supplied URI was: \"http://[::1/x\"."},
      {"http://h/?a=1&a=2", "Bad key in the query string!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THROW(uri{c.text}, std::invalid_argument);
    EXPECT_EQ(testsupport::errorText([&] { uri{c.text}; }), c.expected);
  }
  EXPECT_THROW(uri{"http://h:/x"}, std::invalid_argument);     // an empty port
  EXPECT_ANY_THROW(uri{"http://h:99999999999999999999999/"});  // a port beyond 64 bits
}

TEST(UrlDetails, KeepsSchemeHostPortAndARootedPath) {
  const struct {
    const char* url;
    std::string scheme, host;
    int port;
    std::string path;
  } cases[] = {
      {"http://10.77.0.1:8080/Device.xml", "http", "10.77.0.1", 8080, "/Device.xml"},
      {"http://host", "http", "host", 0, "/"},
      {"http://u:p@host/a?q=1#f", "http", "host", 0, "/a"},
      {"http://[::1]:80", "http", "[::1]", 80, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto d = utility::getURLDetails(c.url);
    EXPECT_EQ(d.scheme, c.scheme);
    EXPECT_EQ(d.host, c.host);
    EXPECT_EQ(d.port, c.port);
    EXPECT_EQ(d.path, c.path);
  }
  EXPECT_THROW(utility::getURLDetails("not a url"), std::invalid_argument);
}

}  // namespace
