#pragma once
// A URI split into its components (scheme, user information, host, port, path, query, fragment).

#include <cstdint>
#include <map>
#include <string>

class uri {
 public:
  enum class scheme_category { Hierarchical = 0, NonHierarchical = 1 };
  enum class query_argument_separator { ampersand = 0, semicolon = 1 };

  // Throws std::invalid_argument naming what is wrong and quoting the URI.
  explicit uri(const std::string& text, scheme_category category = scheme_category::Hierarchical,
               query_argument_separator separator = query_argument_separator::ampersand);

  const std::string& get_scheme() const { return m_scheme; }
  // Everything after the scheme's ':' up to the query or fragment.
  const std::string& get_content() const { return m_content; }
  const std::string& get_username() const { return m_username; }
  const std::string& get_password() const { return m_password; }
  // The host as written; a bracketed IPv6 literal keeps its brackets. Hierarchical URIs only.
  const std::string& get_host() const;
  // The path without its leading '/'. Hierarchical URIs only.
  const std::string& get_path() const;
  // 0 when the URI names no port. Hierarchical URIs only.
  std::uint64_t get_port() const;
  bool is_path_rooted() const { return m_pathRooted; }
  const std::string& get_query() const { return m_query; }
  const std::string& get_fragment() const { return m_fragment; }
  const std::map<std::string, std::string>& get_query_dictionary() const { return m_queryDictionary; }
  scheme_category get_scheme_category() const { return m_category; }
  query_argument_separator get_query_argument_separator() const { return m_separator; }

 private:
  [[noreturn]] void fail(const std::string& sentence, const std::string& text) const;
  void parse(const std::string& text);

  std::string m_scheme;
  std::string m_content;
  std::string m_username;
  std::string m_password;
  std::string m_host;
  std::string m_path;
  std::string m_query;
  std::string m_fragment;
  std::map<std::string, std::string> m_queryDictionary;
  scheme_category m_category;
  std::uint64_t m_port = 0;
  bool m_pathRooted = false;
  query_argument_separator m_separator;
};
