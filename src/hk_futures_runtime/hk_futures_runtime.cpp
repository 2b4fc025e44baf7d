/*
 * Runs JSON engine requests for registered pages and tracks the source sessions they open, so that
 * these can be released when a page goes. Beginning or releasing a page only changes the map and
 * sets the retired flag, then returns the removed pages as a batch. The slower part, retire, takes
 * each page's mutex and releases its sessions, and the handlers and window hook leave that to a
 * shell worker. A request checks the flag under the same page mutex, so one that gets the mutex
 * after retirement is refused and cannot open a session nobody would release.
 */
#include "hk_futures_runtime/hk_futures_runtime.hpp"

#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "executor_api/executor_api.hpp"
#include "futures_session/futures_source_session_store.hpp"
#include "host_diagnostics/host_diagnostics.hpp"
#include "platform/json_document.hpp"
#include "platform/window_shell.hpp"

namespace orv::hk {
namespace {

using nlohmann::json;

constexpr std::string_view kHkPageInvalid = "hk_executor_page_invalid";
constexpr std::string_view kHkPageRetired = "hk_executor_page_retired";
constexpr std::string_view kHkOperationInvalid = "hk_executor_operation_invalid";
constexpr std::string_view kHkIdentityInvalid = "hk_executor_identity_invalid";
constexpr std::string_view kHkRequestInvalid = "hk_executor_request_invalid";
constexpr std::string_view kHkJoinFailed = "hk_executor_join_failed";

// Matched by exact name. An operation added here also needs a branch in hk_identity_admitted, or
// it runs without having to name an instrument, and the owner tracking in execute_job if it opens
// or closes a session.
constexpr std::string_view kHkOperations[] = {"hk_server_history_plan", "hk_server_history",      "hk_source_projection",
                                              "source_session_apply",   "source_session_view",    "source_session_release"};

std::unexpected<Error> hk_refusal(std::string_view code) { return fail(std::string(code), std::string(code)); }

bool hk_canonical(const json& v) {
  return v.is_string() && (v.get_ref<const std::string&>() == "future:HKEX:HSI0" ||
                           v.get_ref<const std::string&>() == "future:HKEX:MHI0");
}

// The member `name` of an object, or null.
const json* hk_member(const json* object, const char* name) {
  // Accepting null lets lookups nest: if "context" is missing, the lookups of "target" and
  // "canonical" inside it also give null.
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

// The instrument rule of the six operations, on the very value that is then
// written for the engine. A canonical given as a string must be an HK one
// wherever it stands; and the member that names the operation's instrument
// must be an object whose canonical is an HK one, because the engine also
// reads a positional `context`, `target` or `identity`, whatever it names.
bool hk_identity_admitted(std::string_view operation, const json& request) {
  const json* target_canonical = hk_member(hk_member(hk_member(&request, "context"), "target"), "canonical");
  const json* identity_canonical = hk_member(hk_member(&request, "identity"), "canonical");
  for (const json* c : {target_canonical, identity_canonical}) {
    // Applies whatever the operation: a source_session_apply with a valid identity is still
    // refused when its context.target.canonical is some other string. A canonical that is absent
    // or not a string passes here and is left to the checks below.
    if (c && c->is_string() && !hk_canonical(*c)) return false;
  }
  if (operation == "hk_server_history_plan" || operation == "hk_server_history" ||
      operation == "hk_source_projection") {
    return target_canonical && hk_canonical(*target_canonical);
  }
  if (operation == "source_session_apply") return identity_canonical && hk_canonical(*identity_canonical);
  // source_session_view and source_session_release get here, as they need not name an instrument.
  return true;
}

// Rewrites the member in place, so the text sent to the engine and the name tracked later are the
// same. With prefix "native-hk-3/", owner "a" becomes "native-hk-3/a". A member that is absent or
// not a string stays as it is.
void hk_prefix_owner(json& request, const char* member, const std::string& prefix) {
  auto it = request.find(member);
  if (it != request.end() && it->is_string()) *it = prefix + it->get<std::string>();
}

}  // namespace

HkRuntimeHooks hk_engine_hooks() {
  HkRuntimeHooks h;
  h.execute = [](std::string_view request) { return cme::execute_request_json(request); };
  h.release_session = [](std::string_view owner) { (void)cme::release_source_session(owner); };
  h.log_line = [](std::string_view line) {
    // A string_view need not end in a null character, so the length is passed as the precision,
    // which printf takes as an int.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  return h;
}

HkFuturesPageRegistry::HkFuturesPageRegistry(HkRuntimeHooks hooks) : hooks_(std::move(hooks)) {}

Result<HkPageRetireBatch> HkFuturesPageRegistry::begin_page(const std::string& label, const std::string& key,
                                                            const std::string& page_id) {
  // Checked before the map is touched, because pages_[...] below would create an entry for a
  // refused key. Sizes are in bytes: a key of 160 passes, one of 161 does not.
  if (key.empty() || key.size() > kHkPageKeyMax || page_id.empty() || page_id.size() > kHkPageIdMax) {
    return hk_refusal(kHkPageInvalid);
  }
  HkPageRetireBatch replaced{{}, "page_replaced"};
  {
    std::lock_guard lock(mutex_);
    HkPageHandle& slot = pages_[{label, key}];
    // Beginning again with the same id keeps the page, its prefix and its tracked owners, and uses
    // up no serial.
    if (slot && slot->page_id == page_id) return replaced;
    const std::uint64_t serial = serial_.fetch_add(1);
    // The first page gets "native-hk-0/". The closing slash keeps prefixes apart: "native-hk-1/"
    // is not the start of "native-hk-10/".
    auto page = std::make_shared<HkFuturesPage>(page_id, std::string(kHkOwnerPrefix) + std::to_string(serial) + "/");
    if (slot) replaced.pages.push_back(std::move(slot));
    slot = std::move(page);
  }
  // Must be done before the batch is returned: retire relies on the flag to stop requests that
  // still hold a handle to the old page.
  for (const HkPageHandle& old : replaced.pages) old->retired.store(true);
  hooks_.log_line("hk_native.page_opened window=" + label);
  return replaced;
}

HkPageRetireBatch HkFuturesPageRegistry::release_page(const std::string& label, const std::string& key,
                                                      const std::string& page_id) {
  HkPageRetireBatch batch{{}, "page_released"};
  {
    std::lock_guard lock(mutex_);
    auto it = pages_.find({label, key});
    // A late release is harmless: after begin "a" and then begin "b" on one key, release "a" finds
    // id "b" and returns an empty batch.
    if (it == pages_.end() || it->second->page_id != page_id) return batch;
    batch.pages.push_back(std::move(it->second));
    pages_.erase(it);
  }
  batch.pages.front()->retired.store(true);
  return batch;
}

HkPageRetireBatch HkFuturesPageRegistry::release_pages_for_window(const std::string& label, std::string_view reason) {
  HkPageRetireBatch batch{{}, std::string(reason)};
  {
    std::lock_guard lock(mutex_);
    // The map sorts by label, then key, and the empty string sorts before any other key, so this
    // starts at the window's first page and stops at the first different label. Erase returns the
    // next iterator, which keeps the loop valid.
    for (auto it = pages_.lower_bound({label, std::string()}); it != pages_.end() && it->first.first == label;) {
      batch.pages.push_back(std::move(it->second));
      it = pages_.erase(it);
    }
  }
  for (const HkPageHandle& page : batch.pages) page->retired.store(true);
  return batch;
}

void HkFuturesPageRegistry::retire(HkPageRetireBatch batch) {
  for (HkPageHandle& page : batch.pages) {
    std::lock_guard lock(page->mutex);
    // Empties the page's set while taking it, so retiring the same page again would release no
    // session a second time.
    std::set<std::string> owners = std::exchange(page->source_owners, {});
    for (const std::string& owner : owners) hooks_.release_session(owner);
    hooks_.log_line("hk_native.page_retired reason=" + batch.reason + " owners=" + std::to_string(owners.size()));
  }
}

Result<std::string> HkFuturesPageRegistry::execute_job(const std::string& label, const std::string& key,
                                                       const std::string& page_id, std::string_view request_json) {
  HkPageHandle page;
  {
    std::lock_guard lock(mutex_);
    auto it = pages_.find({label, key});
    if (it == pages_.end() || it->second->page_id != page_id) return hk_refusal(kHkPageRetired);
    // The copied handle keeps the page alive if it is removed from the map while the request runs.
    page = it->second;
  }
  // Refuses early, without waiting behind a request that is still running on the page.
  if (page->retired.load()) return hk_refusal(kHkPageRetired);
  std::lock_guard page_lock(page->mutex);
  // Repeated because the page may have been retired during the wait for its mutex. Without this
  // check, a session could be opened after retire had emptied the set.
  if (page->retired.load()) return hk_refusal(kHkPageRetired);

  // The request is written out for the engine: nesting past the cap is
  // refused before anything recurses over it.
  json request = parse_json_or_discarded(request_json);
  if (request.is_discarded() || !request.is_object()) return hk_refusal(kHkOperationInvalid);
  auto op = request.find("operation");
  if (op == request.end() || !op->is_string()) return hk_refusal(kHkOperationInvalid);
  const std::string operation = op->get<std::string>();
  bool known = false;
  for (std::string_view name : kHkOperations) known = known || name == operation;
  if (!known) return hk_refusal(kHkOperationInvalid);
  if (!hk_identity_admitted(operation, request)) return hk_refusal(kHkIdentityInvalid);

  hk_prefix_owner(request, "owner", page->source_owner_prefix);
  hk_prefix_owner(request, "source_owner", page->source_owner_prefix);
  std::string text;
  // dump throws on a string that is not valid UTF-8, for example.
  try {
    text = request.dump();
  } catch (const json::exception&) {
    return hk_refusal(kHkRequestInvalid);
  }

  // Runs with the page mutex held but not the registry mutex, so a long request delays others on
  // this page, not lookups or other pages.
  std::string reply = hooks_.execute(text);
  const bool applies = operation == "source_session_apply";
  // Read after prefixing, so the set holds the full name that release_session is later given. Only
  // "owner" is tracked, not "source_owner".
  auto owner = request.find("owner");
  if ((applies || operation == "source_session_release") && owner != request.end() && owner->is_string()) {
    // Parsed without exceptions: a reply that is not JSON, or has no boolean "ok" set to true,
    // leaves the set unchanged and is still returned to the caller.
    json parsed = json::parse(reply, nullptr, false);
    const json* ok = hk_member(&parsed, "ok");
    if (ok && ok->is_boolean() && ok->get<bool>()) {
      if (applies) {
        // Applying twice for one owner keeps a single entry, so one successful release removes it.
        page->source_owners.insert(owner->get<std::string>());
      } else {
        page->source_owners.erase(owner->get<std::string>());
      }
    }
  }
  return reply;
}

Result<std::string> HkFuturesPageRegistry::execute(const std::string& label, const std::string& key,
                                                   const std::string& page_id, std::string_view request_json) {
  // Turns any exception, including one thrown by a hook, into a refusal; the lock guards have
  // released their mutexes by then. Refusals from execute_job pass through unchanged.
  try {
    return execute_job(label, key, page_id, request_json);
  } catch (...) {
    return hk_refusal(kHkJoinFailed);
  }
}

HkPageHandle HkFuturesPageRegistry::find(const std::string& label, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find({label, key});
  return it == pages_.end() ? nullptr : it->second;
}

std::shared_ptr<HkFuturesPageRegistry> hk_futures_page_registry() {
  static const auto registry = std::make_shared<HkFuturesPageRegistry>(hk_engine_hooks());
  return registry;
}

namespace {

// Hands a batch to the shell's worker pool; an empty batch writes nothing.
void hk_retire_on_worker(shell::WindowShell& shell, const std::shared_ptr<HkFuturesPageRegistry>& registry,
                         HkPageRetireBatch batch) {
  if (batch.pages.empty()) return;
  // The lambda is mutable because it moves its captured batch out. Going through the worker keeps
  // the caller from waiting on a page mutex held by a running request.
  shell.spawn([registry, batch = std::move(batch)]() mutable { registry->retire(std::move(batch)); });
}

// What the window events hold until a worker drops it: dropping retires.
class HkRetireOnDrop {
 public:
  HkRetireOnDrop(std::shared_ptr<HkFuturesPageRegistry> registry, HkPageRetireBatch batch)
      : registry_(std::move(registry)), batch_(std::move(batch)) {}
  // A copy would retire the same pages again when it was dropped.
  HkRetireOnDrop(const HkRetireOnDrop&) = delete;
  HkRetireOnDrop& operator=(const HkRetireOnDrop&) = delete;
  // Runs on whichever thread drops the last reference, and may block there until a running request
  // ends.
  ~HkRetireOnDrop() { registry_->retire(std::move(batch_)); }

 private:
  std::shared_ptr<HkFuturesPageRegistry> registry_;
  HkPageRetireBatch batch_;
};

}  // namespace

HkFuturesCommandHandlers hk_futures_command_handlers(std::shared_ptr<HkFuturesPageRegistry> registry) {
  HkFuturesCommandHandlers h;
  h.begin_page = [registry](shell::WindowShell& shell, const std::string& label, const std::string& key,
                            const std::string& id) -> Result<void> {
    auto replaced = registry->begin_page(label, key, id);
    if (!replaced) return std::unexpected(replaced.error());
    hk_retire_on_worker(shell, registry, std::move(*replaced));
    return {};
  };
  h.release_page = [registry](shell::WindowShell& shell, const std::string& label, const std::string& key,
                              const std::string& id) -> Result<void> {
    hk_retire_on_worker(shell, registry, registry->release_page(label, key, id));
    return {};
  };
  h.execute = [registry](const std::string& label, const std::string& key, const std::string& id,
                         const std::string& request) { return registry->execute(label, key, id, request); };
  return h;
}

void register_hk_window_pages(shell::WindowShell& shell, std::shared_ptr<HkFuturesPageRegistry> registry) {
  auto hook = std::make_shared<WindowPageRegistry>();
  // The pages are already unregistered and flagged when this returns; only the session release
  // waits for the drop. The shared_ptr<void> still runs the HkRetireOnDrop destructor, as
  // make_shared fixed the deleter for that type.
  hook->release = [registry](const std::string& label, std::string_view reason) -> std::shared_ptr<void> {
    HkPageRetireBatch batch = registry->release_pages_for_window(label, reason);
    if (batch.pages.empty()) return nullptr;
    return std::make_shared<HkRetireOnDrop>(registry, std::move(batch));
  };
  shell.manage(std::move(hook));
}

}  // namespace orv::hk
