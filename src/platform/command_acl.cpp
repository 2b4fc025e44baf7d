#include "platform/command_acl.hpp"

#include <mutex>
#include <utility>

#include "platform/web_url.hpp"

namespace orv::acl {
namespace {

struct Expanded {
  std::string manifest_key;
  const Permission* permission;
};

// Splits "<manifest>:<id>" at the last colon; a bare id belongs to the app.
std::pair<std::string, std::string> split_identifier(std::string_view identifier) {
  auto colon = identifier.rfind(':');
  if (colon == std::string_view::npos) {
    return {std::string(kAppManifestKey), std::string(identifier)};
  }
  return {std::string(identifier.substr(0, colon)), std::string(identifier.substr(colon + 1))};
}

Result<void> expand(const ManifestMap& manifests, const std::string& manifest_key,
                    const std::string& id, int depth, std::vector<Expanded>& out) {
  if (depth > 8) return fail("unknown_permission", "permission sets nest too deeply: " + id);
  auto m = manifests.find(manifest_key);
  if (m == manifests.end()) {
    return fail("unknown_permission", "unknown permission manifest: " + manifest_key);
  }
  const PermissionManifest& manifest = m->second;
  if (id == "default") {
    if (!manifest.default_set) {
      return fail("unknown_permission", "manifest has no default set: " + manifest_key);
    }
    for (const std::string& member : manifest.default_set->permissions) {
      std::pair<std::string, std::string> parts =
          member.find(':') == std::string::npos ? std::pair{manifest_key, member}
                                                : split_identifier(member);
      if (auto r = expand(manifests, parts.first, parts.second, depth + 1, out); !r) return r;
    }
    return {};
  }
  auto p = manifest.permissions.find(id);
  if (p == manifest.permissions.end()) {
    std::string full = manifest_key == kAppManifestKey ? id : manifest_key + ":" + id;
    return fail("unknown_permission", "unknown permission: " + full);
  }
  out.push_back({manifest_key, &p->second});
  return {};
}

bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
  for (const std::string& p : patterns) {
    if (glob_match(p, text)) return true;
  }
  return false;
}

bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point per star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  bool wildcard = !pattern.empty() && pattern.back() == '*';
  std::string_view fixed = wildcard ? pattern.substr(0, pattern.size() - 1) : pattern;
  auto pu = read_web_url(fixed);
  auto uu = read_web_url(url);
  if (!pu || !uu) return false;
  if (uu->has_userinfo() || pu->has_userinfo()) return false;
  if (!lower_equal(pu->scheme(), uu->scheme())) return false;
  if (!lower_equal(pu->encoded_host(), uu->encoded_host())) return false;
  if (pu->port() != uu->port()) return false;
  // The rest (path, query, fragment) as written.
  auto rest = [](const boost::urls::url& u) {
    std::string s(u.encoded_path());
    if (u.has_query()) s += "?" + std::string(u.encoded_query());
    if (u.has_fragment()) s += "#" + std::string(u.encoded_fragment());
    return s;
  };
  std::string prest = rest(*pu), urest = rest(*uu);
  if (wildcard) return urest.compare(0, prest.size(), prest) == 0;
  return urest == prest;
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifestKey) return std::string(command);
  std::string_view group = manifest_key;
  if (group.starts_with("core:")) group.remove_prefix(5);
  return "plugin:" + std::string(group) + "|" + std::string(command);
}

Result<void> resolve_capability(const ManifestMap& manifests, const Capability& capability,
                                CommandAccessTable& table) {
  std::vector<Expanded> expanded;
  for (const std::string& identifier : capability.permissions) {
    auto [mkey, id] = split_identifier(identifier);
    if (auto r = expand(manifests, mkey, id, 0, expanded); !r) return r;
  }
  CommandGrant grant{capability.local, capability.local ? std::vector<std::string>{}
                                                        : capability.remote_urls,
                     capability.windows, capability.webviews};
  for (const Expanded& e : expanded) {
    for (const std::string& c : e.permission->allow) {
      table.allowed[command_key(e.manifest_key, c)].push_back(grant);
    }
    for (const std::string& c : e.permission->deny) {
      table.denied[command_key(e.manifest_key, c)].push_back(grant);
    }
  }
  return {};
}

bool grant_matches(const CommandGrant& grant, const shell::CommandCaller& caller) {
  bool page_ok = false;
  if (grant.local) {
    page_ok = caller.local_page;
  } else {
    for (const std::string& pattern : grant.remote_urls) {
      if (url_pattern_match(pattern, caller.page_url)) {
        page_ok = true;
        break;
      }
    }
  }
  if (!page_ok) return false;
  return any_glob(grant.windows, caller.window_label) ||
         (!caller.webview_label.empty() && any_glob(grant.webviews, caller.webview_label));
}

Result<void> admit(const CommandAccessTable& table, std::string_view key,
                   const shell::CommandCaller& caller) {
  auto refusal = [&] {
    return fail("command_not_allowed", "Command " + std::string(key) + " not allowed by ACL");
  };
  std::string k(key);
  if (auto d = table.denied.find(k); d != table.denied.end()) {
    for (const CommandGrant& g : d->second) {
      if (grant_matches(g, caller)) return refusal();
    }
  }
  if (auto a = table.allowed.find(k); a != table.allowed.end()) {
    for (const CommandGrant& g : a->second) {
      if (grant_matches(g, caller)) return {};
    }
  }
  return refusal();
}

PermissionAuthority::PermissionAuthority(ManifestMap manifests, CommandAccessTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)) {}

PermissionAuthority::PermissionAuthority(const PermissionAuthority& other)
    : manifests_(other.manifests_), table_(other.table()) {}

Result<void> PermissionAuthority::add_capability(const Capability& capability) {
  CommandAccessTable extra;
  if (auto r = resolve_capability(manifests_, capability, extra); !r) return r;
  std::unique_lock lock(mu_);
  for (auto& [k, grants] : extra.allowed) {
    auto& dst = table_.allowed[k];
    dst.insert(dst.end(), grants.begin(), grants.end());
  }
  for (auto& [k, grants] : extra.denied) {
    auto& dst = table_.denied[k];
    dst.insert(dst.end(), grants.begin(), grants.end());
  }
  return {};
}

Result<void> PermissionAuthority::admit(std::string_view key,
                                        const shell::CommandCaller& caller) const {
  std::shared_lock lock(mu_);
  return acl::admit(table_, key, caller);
}

CommandAccessTable PermissionAuthority::table() const {
  std::shared_lock lock(mu_);
  return table_;
}

}  // namespace orv::acl
