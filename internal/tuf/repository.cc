#include "internal/tuf/repository.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "internal/log/log.h"
#include "internal/strutil/strutil.h"
#include "internal/tuf/cache.h"
#include "internal/tuf/cache_writer.h"
#include "internal/tuf/fetch.h"
#include "internal/tuf/metadata.h"
#include "internal/tuf/trusted_set.h"
#include "internal/tuf/verify.h"

namespace corvane::tuf {
namespace {

// A root may move at most this many versions in one lookup; a longer chain
// is refused rather than walked for ever.
constexpr int64_t kMaxRootRotations = 1024;

// The by-hash file name of role when meta lists a SHA-256, else ROLE.json.
std::string FileName(const std::string& role, const FileMeta& meta) {
  auto it = meta.hashes.find("sha256");
  if (it == meta.hashes.end()) return role + ".json";
  return role + "." + strutil::HexEncode(it->second) + ".json";
}

// The trusted set judges without logging; a role found expired is logged
// here, at every check that found it (a cached copy's included).
corvane::error NoteExpired(const std::string& role, corvane::error err) {
  if (err.IsExpired()) log::Logf(log::Level::kError, "Metadata for %s expired", role);
  return err;
}

class FileCachedRepository : public Repository {
 public:
  FileCachedRepository(std::string gun, MetadataCache cache, Fetcher fetcher,
                       RepositoryOptions options)
      : gun_(std::move(gun)),
        cache_(std::move(cache)),
        fetcher_(std::move(fetcher)),
        options_(std::move(options)) {}

  const std::string& gun() const override { return gun_; }

  corvane::error GetTargetByName(const std::string& name, SignedTarget* out) override {
    log::Debug("updating TUF client");
    TrustedSet trusted(
        gun_, ToInstant(options_.now()),
        [this](const std::string& role, int64_t max_bytes, SharedText* out) -> corvane::error {
          corvane::error err;
          if (auto read = cache_.Read(role, max_bytes, &err)) *out = Share(std::move(*read));
          return err;
        },
        options_.pinning);
    corvane::error err = Update(&trusted);
    FinishCacheWrites();
    if (err) return err;
    auto found = trusted.Search(name);
    if (!found) return corvane::error::Plain(strutil::Sprintf("No valid trust data for %s", name));
    out->name = name;
    out->length = found->second.length;
    out->hashes = std::move(found->second.hashes);
    out->custom = std::move(found->second.custom);
    out->role = found->first;
    return {};
  }

 private:
  // The root anchor, then the refresh; on a failed refresh the root is
  // fetched again and the refresh runs once more.
  corvane::error Update(TrustedSet* trusted) {
    PendingFetch timestamp;
    if (auto err = LoadAnchor(trusted, &timestamp)) return err;
    corvane::error err = Refresh(trusted, std::move(timestamp));
    if (err) {
      log::Debug("refresh failed, updating the root and retrying: ", err.Text());
      std::optional<FileMeta> root_meta;
      if (trusted->snapshot()) root_meta = trusted->snapshot()->meta.at("root");
      trusted->KeepOnlyRoot();
      // The retry reads its copies from the cache again: what the first
      // refresh verified and queued must be there by then.
      FinishCacheWrites();
      if (auto root_err = UpdateRoot(trusted, root_meta)) return root_err;
      err = Refresh(trusted);
      if (err) return err;
    }
    WarnNearExpiry(*trusted);
    return {};
  }

  // Without a cached root on first use, the timestamp is asked for beside
  // the root (*timestamp): its request does not depend on the root's answer.
  corvane::error LoadAnchor(TrustedSet* trusted, PendingFetch* timestamp) {
    log::Debug("Loading root...");
    using Mode = TrustPinning::Mode;
    const TrustPinning& pinning = options_.pinning;
    const auto invalid_pinning = [] {
      return corvane::error::Plain(
          "could not validate the path to a trusted root: invalid trust pinning specified");
    };
    if (pinning.mode == Mode::kInvalid) return invalid_pinning();
    if (pinning.mode == Mode::kCerts || pinning.mode == Mode::kCa) {
      log::Debug("the root of ", pinning.store_location, " is pinned by ", pinning.rule);
    }
    // A trusted root that is there but cannot be read or used stops the
    // lookup: trusting the server's root instead would drop the pin. Only the
    // user may drop it; for a root that does not anchor, the text says how.
    corvane::error read_err;
    if (auto cached = cache_.Read("root", kMaxRootSize, &read_err)) {
      if (auto err = trusted->AnchorRoot(Share(std::move(*cached)))) {
        // A pin the trusted root does not match is the configuration's to
        // mend; only a root that cannot anchor at all is the cache's.
        if (pinning.mode == Mode::kCerts || pinning.mode == Mode::kCa) return err;
        return corvane::error::Plain(strutil::Sprintf(
            "%s; remove %s to trust the server's root afresh", err.Text(), cache_.repo_dir()));
      }
      // An expired cached root still anchors: it decides which new root to
      // trust.
      if (trusted->root().expires <= trusted->now()) {
        log::Debug("cached root has expired, updating the root");
        return UpdateRoot(trusted, std::nullopt);
      }
      return {};
    }
    if (read_err) return read_err;
    if (pinning.mode == Mode::kNoFirstUse) return invalid_pinning();
    PendingFetch root = fetcher_.Start("root.json", kMaxRootSize, /*is_root=*/true);
    // A pinned root must match its pin before anything more is asked.
    if (pinning.mode == Mode::kFirstUse) {
      *timestamp = fetcher_.Start("timestamp.json", kMaxTimestampSize, /*is_root=*/false);
    }
    SharedText body;
    if (auto err = root.Wait(&body)) return err;
    if (auto err = trusted->AnchorRoot(std::move(body))) return err;
    if (pinning.mode == Mode::kFirstUse) {
      // What a user copies into trust_pinning.certs to pin this root.
      std::string ids;
      for (const auto& id : trusted->root_leaves()) ids += (ids.empty() ? "" : " ") + id;
      log::Debug("trusting the root of ",
                 pinning.store_location.empty() ? gun_ : pinning.store_location,
                 " on first use; its root certificate key IDs: ", ids);
    }
    if (auto err = NoteExpired("root", trusted->CheckRootExpiry())) return err;
    writer_.Write("root", trusted->root_bytes());
    return {};
  }

  // Fetches the newest root (by hash when meta lists one the trusted root
  // does not match) and walks every version between the trusted one and it.
  corvane::error UpdateRoot(TrustedSet* trusted, const std::optional<FileMeta>& meta) {
    log::Debug("Loading root...");
    std::string file = "root.json";
    int64_t cap = kMaxRootSize;
    bool by_hash = meta && meta->hashes.contains("sha256") &&
                   !HashesMatch(trusted->root_bytes().view(), *meta);
    if (by_hash) {
      file = FileName("root", *meta);
      cap = std::min(meta->length, kMaxRootSize);
    }
    SharedText body;
    if (auto err = fetcher_.Fetch(file, cap, /*is_root=*/true, &body)) return err;
    if (by_hash) {
      if (auto err = CheckHashes(body.view(), *meta, "root")) return err;
    }
    if (trusted->root_bytes() != body.view()) {
      Envelope env;
      Root newest;
      if (auto err = ParseEnvelope(body, "root", &env)) return err;
      if (auto err = ParseRoot(env, &newest)) return err;
      int64_t current = trusted->root().version;
      if (newest.version > current && newest.version - current > kMaxRootRotations) {
        return corvane::error::Plain(strutil::Sprintf(
            "could not rotate trust to a new trusted root: root version %d is too far ahead of %d",
            newest.version, current));
      }
      for (int64_t v = current + 1; v < newest.version; ++v) {
        SharedText step;
        if (auto err = fetcher_.Fetch(strutil::Sprintf("%d.root.json", v), kMaxRootSize,
                                      /*is_root=*/true, &step)) {
          return err;
        }
        if (auto err = trusted->RotateRoot(std::move(step), v)) return err;
      }
      if (auto err = trusted->RotateRoot(std::move(body), std::nullopt)) return err;
    }
    if (auto err = NoteExpired("root", trusted->CheckRootExpiry())) return err;
    writer_.Write("root", trusted->root_bytes());
    return {};
  }

  // timestamp: the timestamp's request when it went out already.
  corvane::error Refresh(TrustedSet* trusted, PendingFetch timestamp = {}) {
    if (auto err = LoadTimestamp(trusted, std::move(timestamp))) return err;

    log::Debug("Loading snapshot...");
    if (auto err = LoadRole("snapshot", "", *trusted->timestamp()->snapshot, trusted)) {
      return err;
    }
    // The snapshot names the current root: a different one means the trusted
    // root is stale.
    const auto& snap_meta = trusted->snapshot()->meta;
    if (const FileMeta& root_meta = snap_meta.at("root");
        root_meta.hashes.contains("sha256") || root_meta.hashes.contains("sha512")) {
      if (auto err = CheckHashes(trusted->root_bytes().view(), root_meta, "root")) return err;
    }

    log::Debug("Loading targets...");
    if (auto err = LoadRole("targets", "", snap_meta.at("targets"), trusted)) return err;
    return WalkDelegations(trusted);
  }

  corvane::error LoadTimestamp(TrustedSet* trusted, PendingFetch fetch) {
    log::Debug("Loading timestamp...");
    SharedText cached;
    if (auto err = trusted->CachedCopy("timestamp", &cached)) return err;
    if (!fetch) fetch = fetcher_.Start("timestamp.json", kMaxTimestampSize, /*is_root=*/false);
    SharedText fetched;
    if (auto err = fetch.Wait(&fetched)) {
      // Only when the server could not be reached; what it refused or sent
      // broken is not papered over.
      const bool unreachable = err.IsTransport() || err.IsNotFound() || err.IsUnavailable();
      if (!unreachable || !cached) return err;
      // One that cannot be parsed or verified is no fallback either.
      corvane::error fallback = trusted->UpdateTimestamp(cached);
      if (fallback && !fallback.IsExpired()) {
        log::Debug("cached timestamp cannot be used: ", fallback.Text());
        return err;
      }
      log::Warn(
          "Error while downloading remote metadata, using cached timestamp - this might not be "
          "the latest version available remotely");
      return NoteExpired("timestamp", fallback);
    }
    // An unchanged timestamp is already cached: no write, and nothing to
    // warn about in a trust directory that cannot be written.
    const bool unchanged = cached && cached == fetched.view();
    if (auto err = NoteExpired("timestamp", trusted->UpdateTimestamp(fetched))) return err;
    if (!unchanged) SaveToCache("timestamp", fetched);
    return {};
  }

  // Takes role from the cache when the cached bytes match meta and verify,
  // else from the server, and queues what it fetched for the cache. ahead is
  // its request when that went out already; sent is told when LoadRole sends
  // it itself, before the answer.
  corvane::error LoadRole(const std::string& role, const std::string& parent, const FileMeta& meta,
                          TrustedSet* trusted, PendingFetch ahead = {},
                          const std::function<void()>& sent = nullptr) {
    auto update = [&](const SharedText& bytes) -> corvane::error {
      if (role == "snapshot") return NoteExpired(role, trusted->UpdateSnapshot(bytes));
      if (role == "targets") return NoteExpired(role, trusted->UpdateTargets(bytes));
      return NoteExpired(role, trusted->UpdateDelegated(role, parent, bytes));
    };
    SharedText cached;
    if (auto err = trusted->CachedCopy(role, &cached)) return err;
    // update checks the listed checksums first, so a stale copy fails there.
    if (cached && static_cast<int64_t>(cached.size()) <= meta.length) {
      if (!update(cached)) return {};
      log::Debug("cached ", role, " did not verify, fetching it again");
    }
    PendingFetch fetch = std::move(ahead);
    if (!fetch) {
      fetch = StartRole(role, meta);
      if (sent) sent();
    }
    SharedText fetched;
    if (auto err = fetch.Wait(&fetched)) return err;
    if (auto err = update(fetched)) return err;
    SaveToCache(role, fetched);
    return {};
  }

  PendingFetch StartRole(const std::string& role, const FileMeta& meta) const {
    const int64_t cap = std::min(meta.length, kMaxMetadataSize);
    return fetcher_.Start(FileName(role, meta), cap, /*is_root=*/false, cap);
  }

  // At most this many delegated roles' requests are out ahead of the walk,
  // and of at most this many bytes (their listed lengths; one is always
  // let out): their answers wait in memory for their turn.
  static constexpr int kMaxAhead = 64;
  static constexpr int64_t kMaxAheadBytes = 32 * 1024 * 1024;
  // At most this many cached roles are checked ahead of their turn.
  static constexpr size_t kMaxCheckAhead = 64;

  // Delegated roles depth first: a role's children come before its
  // remaining siblings. A role the snapshot does not list is skipped; one that
  // expired or misses its threshold is skipped with a warning.
  //
  // Once a role had to be fetched, the requests of the roles after it go out
  // without waiting for its answer, as far as their order is fixed: up to the
  // next role with children of its own in the snapshot (their order is its
  // to tell, once it verified), or a second delegation to a role still to
  // come (whether that one is fetched depends on the first). A role whose
  // cached copy matches the snapshot is not asked for. Verifying, caching
  // and skipping go one role after the other as before.
  corvane::error WalkDelegations(TrustedSet* trusted) {
    const std::map<std::string, FileMeta>& listed = trusted->snapshot()->meta;
    struct Entry {
      std::string role;
      std::string parent;
      PendingFetch fetch;       // sent ahead of its turn
      int64_t fetch_bytes = 0;  // of a request out, counted in out_bytes
      bool counted = false;     // in `coming`
      bool checked = false;     // offered to CheckAhead
    };
    std::vector<Entry> stack;
    // stack[looked, size) were looked at for requests ahead; stop: the index
    // of one with children there, until it was loaded.
    size_t looked = 0;
    std::optional<size_t> stop;
    bool ahead = false;
    int out = 0;  // requests out, the one of the role loading included
    int64_t out_bytes = 0;
    std::map<std::string, int> coming;  // roles looked at or loading, not yet loaded

    auto has_children = [&](const std::string& role) {
      const std::string below = role + "/";
      auto it = listed.lower_bound(below);
      return it != listed.end() && it->first.starts_with(below);
    };
    auto count = [&](Entry& e) {
      e.counted = true;
      ++coming[e.role];
    };
    auto sent_out = [&](Entry& e, const FileMeta& m) {
      e.fetch_bytes = std::max<int64_t>(std::min(m.length, kMaxMetadataSize), 1);
      ++out;
      out_bytes += e.fetch_bytes;
    };
    // Once the walk is done with e.
    auto done = [&](const Entry& e) {
      if (e.counted && --coming[e.role] == 0) coming.erase(e.role);
      if (e.fetch_bytes > 0) {
        --out;
        out_bytes -= e.fetch_bytes;
      }
    };
    auto send_ahead = [&] {
      while (!stop && looked > 0 && out < kMaxAhead && out_bytes < kMaxAheadBytes) {
        Entry& e = stack[looked - 1];
        if (coming.contains(e.role)) break;
        // Those the walk skips are passed over.
        auto meta = listed.find(e.role);
        if (!trusted->targets().contains(e.role) && IsChildRoleName(e.parent, e.role) &&
            meta != listed.end()) {
          SharedText cached;
          if (trusted->CachedCopy(e.role, &cached)) {
            stop = looked - 1;  // the walk reports it in its turn
            break;
          }
          const FileMeta& m = meta->second;
          if (!cached || static_cast<int64_t>(cached.size()) > m.length ||
              !HashesMatch(cached.view(), m)) {
            e.fetch = StartRole(e.role, m);
            sent_out(e, m);
          }
          count(e);
          if (has_children(e.role)) stop = looked - 1;
        }
        --looked;
      }
    };
    auto push_children = [&](const std::string& parent) {
      const bool none_looked = looked == stack.size();
      const auto& delegations = trusted->targets().at(parent).delegations;
      for (auto it = delegations.rbegin(); it != delegations.rend(); ++it) {
        stack.emplace_back();
        stack.back().role = it->name;
        stack.back().parent = parent;
      }
      if (none_looked) looked = stack.size();
    };

    // The cached copies of the roles next in turn are checked on helper
    // threads while the walk goes on; their verdicts are used in turn. Topped
    // up once half of them are used.
    auto check_ahead = [&] {
      if (trusted->checks_ahead() > kMaxCheckAhead / 2) return;
      size_t seen = 0;
      for (size_t i = stack.size();
           i > 0 && seen < 2 * kMaxCheckAhead && trusted->checks_ahead() < kMaxCheckAhead;
           --i, ++seen) {
        Entry& n = stack[i - 1];
        if (n.checked || n.fetch) continue;
        n.checked = true;
        // Only what the walk itself would read from the cache in its turn.
        if (trusted->targets().contains(n.role) || !IsChildRoleName(n.parent, n.role)) continue;
        auto meta = listed.find(n.role);
        SharedText cached;
        if (meta == listed.end() || trusted->CachedCopy(n.role, &cached) || !cached ||
            static_cast<int64_t>(cached.size()) > meta->second.length) {
          continue;
        }
        trusted->CheckAhead(n.role, n.parent, cached);
      }
    };

    push_children("targets");
    while (!stack.empty()) {
      if (ahead) send_ahead();
      check_ahead();
      Entry e = std::move(stack.back());
      stack.pop_back();
      looked = std::min(looked, stack.size());
      if (stop == stack.size()) stop.reset();
      struct Done {
        const decltype(done)& release;
        const Entry& e;
        ~Done() { release(e); }
      } guard{done, e};

      const std::string& role = e.role;
      if (trusted->targets().contains(role)) continue;
      if (!IsChildRoleName(e.parent, role)) {
        log::Debug("skipping delegation ", role, " of ", e.parent, ": not a valid role name");
        continue;
      }
      auto meta = listed.find(role);
      if (meta == listed.end()) {
        log::Debug("skipping ", role, ": not listed in the snapshot");
        continue;
      }
      if (!e.counted) count(e);
      log::Debug("Loading ", role, "...");
      auto sent = [&] {
        ahead = true;
        sent_out(e, meta->second);
        if (!has_children(role)) send_ahead();
      };
      if (auto err = LoadRole(role, e.parent, meta->second, trusted, std::move(e.fetch), sent)) {
        // A delegated role that expired or misses its threshold is skipped.
        if (!err.IsExpired() && !err.IsUnsigned()) return err;
        log::Logf(log::Level::kWarning, "Error getting %s: %s", role, err.Text());
        continue;
      }
      push_children(role);
    }
    return {};
  }

  void SaveToCache(const std::string& role, const SharedText& bytes) { writer_.Write(role, bytes); }

  // Every file is written to the cache beside the lookup, the flushes of
  // several at once; the lookup answers once all are written, and a file
  // that could not be is reported then.
  void FinishCacheWrites() {
    for (const auto& [role, err] : writer_.Finish()) {
      if (role == "root") {
        log::Logf(log::Level::kError, "could not save root to cache: %s", err.Text());
      } else {
        CouldNotSave(role, err);
      }
    }
  }

  // The run goes on with what verified, but the next one compares against
  // the older cached version: say so where a pipeline sees it.
  static void CouldNotSave(const std::string& role, const corvane::error& err) {
    log::Logf(log::Level::kWarning, "could not save %s to cache: %s", role, err.Text());
  }

  void WarnNearExpiry(const TrustedSet& trusted) {
    Instant soon = AddSixMonths(trusted.now());
    if (trusted.root().expires < soon) {
      log::Warn("root is nearing expiry, you should re-sign the role metadata");
    }
    if (trusted.snapshot() && trusted.snapshot()->expires < soon) {
      log::Warn("snapshot is nearing expiry, you should re-sign the role metadata");
    }
    for (const auto& [role, targets] : trusted.targets()) {
      if (targets.expires < soon) {
        log::Warn(role, " metadata is nearing expiry, you should re-sign the role metadata");
      }
    }
  }

  std::string gun_;
  MetadataCache cache_;
  CacheWriter writer_{&cache_};
  Fetcher fetcher_;
  RepositoryOptions options_;
};

}  // namespace

corvane::error Repository::Open(const std::string& trust_dir, const std::string& gun,
                                const std::string& server_url, std::shared_ptr<Remote> remote,
                                RepositoryOptions options, std::unique_ptr<Repository>* out) {
  if (!remote) return corvane::error::Plain("tuf: no remote to read trust data from");
  MetadataCache cache;
  if (auto err = MetadataCache::Open(trust_dir, gun, &cache)) return err;
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  *out = std::make_unique<FileCachedRepository>(
      gun, std::move(cache), Fetcher(server_url, gun, std::move(remote)), std::move(options));
  return {};
}

}  // namespace corvane::tuf
