/*
 * Collects search matches while WalkKeys hands each key over. Searcher::Key returns whether the
 * walk goes deeper, so without recurse only the top key's values and its subkeys' names are read.
 * The constructor converts the pattern once: it is upper-cased unless the search is
 * case-sensitive, and for a non-exact wildcard search it is wrapped in '*'. WildcardMatch compares
 * '*' and '?' patterns, backtracking only to the last star.
 */
#include "tools/reg/reg_search.h"

#include "platform/host/registry/registry_walk.h"
#include "platform/host/text/text_unicode.h"
#include "tools/registry/key_lookup.h"
#include "tools/registry/name_text.h"
#include "tools/registry/reg_value_text.h"

namespace velmor::tools {

namespace {

class Searcher {
 public:
  Searcher(const std::string& top, const SearchRequest& request, std::vector<SearchMatch>& matches)
      : paths(top), request(request), matches(matches) {
    host::text::Utf8ToUtf16(request.pattern, pattern);
    if (!request.caseSensitive) pattern = host::text::UpperName(pattern);
    if (request.literal) return;
    // For example, "run" searched without --exact becomes "*RUN*", so it matches anywhere in a
    // name or data.
    if (!request.exact) pattern = u"*" + pattern + u"*";
  }

  // One key as the walk hands it over; whether to go into its subkeys.
  bool Key(const host::registry::WalkedKey& key) {
    const std::string& here = paths.Of(key);
    // Depth 0 is the searched key itself, whose own name never counts as a match.
    SearchMatch match{here, key.depth > 0 && request.keys && Matches(key.name), {}};
    for (const StoredValue& value : key.values)
      if ((request.anyType || value.type == request.type) &&
          ((request.names && Matches(value.name)) || (request.data && DataMatches(value))))
        match.values.push_back(value);
    if (match.keyMatches || !match.values.empty()) matches.push_back(std::move(match));
    // With recurse each subkey comes back through the walk as a key, so its name is matched above
    // instead.
    if (request.recurse) return true;
    // Without --recurse only the names of the key's subkeys are searched, not what they hold.
    for (const std::u16string& sub : key.subkeys)
      if (request.keys && Matches(sub)) matches.push_back({here + "\\" + ShownName(sub), true, {}});
    return false;
  }

 private:
  bool Matches(std::u16string_view text) const {
    if (!request.literal) return WildcardMatch(pattern, text, request.caseSensitive);
    // A literal search compares whole names; unless case-sensitive, the text is upper-cased to
    // meet the already upper-cased pattern.
    return request.caseSensitive ? text == pattern : host::text::UpperName(text) == pattern;
  }

  bool DataMatches(const StoredValue& value) const {
    std::u16string text;
    // Data is matched as the text the commands show, so a multi-string's parts are joined by the
    // request's separator.
    host::text::Utf8ToUtf16(DataText(value, request.separator), text);
    return Matches(text);
  }

  WalkPaths paths;  // the searched key's full name first
  const SearchRequest& request;
  std::u16string pattern;
  std::vector<SearchMatch>& matches;
};

}  // namespace

bool WildcardMatch(std::u16string_view pattern, std::u16string_view text, bool caseSensitive) {
  std::u16string foldedPattern, foldedText;
  if (!caseSensitive) {
    foldedPattern = host::text::UpperName(pattern);
    foldedText = host::text::UpperName(text);
    pattern = foldedPattern;
    text = foldedText;
  }
  // The classic walk with one point to go back to: the last '*' and where it began to match.
  size_t p = 0, t = 0, star = std::u16string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = t;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

std::vector<SearchMatch> SearchRegistry(HKEY key, const std::string& path, const SearchRequest& request) {
  std::vector<SearchMatch> matches;
  Searcher searcher(path, request, matches);
  host::registry::WalkKeys(key, [&](const host::registry::WalkedKey& walked) { return searcher.Key(walked); });
  return matches;
}

}  // namespace velmor::tools
