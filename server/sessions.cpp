/*
 * Makes and checks signed session ids, keeps this server's live sessions, and bounds the bytes of
 * every session's cached results. SessionIds::New puts the issue time in seconds into the first
 * four bytes of a GUID, fills the other twelve at random and appends an HMAC tag that Genuine
 * checks and Recent reads the time from. SessionStore keeps each session in a hash map and also
 * files its id in anonymous_ or known_ under a rising use counter, so the least recently used of
 * each kind comes first; all of this sits under mutex_, and eviction callbacks run only after the
 * lock is released. ResultCache stores each result in its session's map and records a weak
 * reference in one server-wide oldest-first list, while a shared counter tracks the bytes of
 * results still alive.
 */
#include "server/sessions.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "common/ascii.hpp"

namespace kqz::server {
namespace {

// 128 random bits, written like a GUID.
std::string NewId() {
    // The store's id maker when none is given; the mutex serialises every use of the shared
    // random_device. The format gives 8-4-4-4-12 hex digits, 36 characters in all.
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard lock(mutex);
    unsigned int parts[4];
    for (auto& p : parts)
        p = device();
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%04X%08X", parts[0], parts[1] >> 16,
                  parts[1] & 0xFFFFu, parts[2] >> 16, parts[2] & 0xFFFFu, parts[3]);
    return text;
}

// The first 8 bytes of HMAC-SHA256(key, text), in hex.
std::string Mac(const std::string& key, const std::string& text) {
    // Only 8 of the digest's bytes are kept, giving 16 hex characters, the length Genuine expects
    // after the dash.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size);
    return ascii::Hex(digest, 8);
}

}  // namespace

SessionIds::SessionIds(std::string key, std::function<std::int64_t()> nowMs)
    : key_(std::move(key)), nowMs_(std::move(nowMs)) {}

std::string SessionIds::New() const {
    unsigned char bytes[16];
    // Bytes 0 to 3 are left for the time, written big-endian, so the first 8 hex characters of the
    // id are the seconds.
    if (RAND_bytes(bytes + 4, sizeof bytes - 4) != 1)
        throw std::runtime_error("sem números aleatórios para o id da sessão");
    const auto seconds = static_cast<std::uint32_t>(nowMs_() / 1000);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(seconds >> (24 - 8 * i));
    const std::string hex = ascii::Hex(bytes, sizeof bytes);
    const std::string guid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                             hex.substr(16, 4) + "-" + hex.substr(20);
    return guid + "-" + Mac(key_, guid);
}

bool SessionIds::Genuine(const std::string& id) const {
    // 36 characters of GUID, a dash, then 16 of tag.
    if (id.size() != 36 + 1 + 16 || id[36] != '-')
        return false;
    const std::string expected = Mac(key_, id.substr(0, 36));
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(expected.data(), id.data() + 37, expected.size()) == 0;
}

bool SessionIds::Recent(const std::string& id, std::chrono::milliseconds idle) const {
    // Whole seconds only: with idle 20 minutes (1200 s), an id given at second 1000 is recent at
    // second 2199 and not at 2200.
    const auto given = static_cast<std::int64_t>(std::stoul(id.substr(0, 8), nullptr, 16));
    return nowMs_() / 1000 - given < idle.count() / 1000;
}

SessionStore::SessionStore(std::chrono::milliseconds idle, std::size_t maxSessions,
                           std::function<Clock::time_point()> now, std::function<std::string()> newId)
    : idle_(idle),
      max_(std::max<std::size_t>(maxSessions, 1)),
      now_(std::move(now)),
      newId_(newId ? std::move(newId) : std::function<std::string()>(NewId)) {}

void SessionStore::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
    (it->second.known ? known_ : anonymous_).erase(it->second.useOrder);
    // Only an id not already remembered is queued, so the deque holds no duplicates; beyond
    // min(max_, 100000) the oldest is forgotten.
    if (dropped_.insert(it->first).second) {
        droppedOrder_.push_back(it->first);
        if (droppedOrder_.size() > std::min<std::size_t>(max_, 100000)) {
            dropped_.erase(droppedOrder_.front());
            droppedOrder_.pop_front();
        }
    }
    sessions_.erase(it);
}

bool SessionStore::Dropped(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return dropped_.count(id) > 0;
}

// Runs after the store's lock is released, so a callback may call the store again.
void SessionStore::Evicted(const std::vector<std::string>& ids) const {
    if (evicted_) {
        for (const auto& id : ids)
            evicted_(id);
    }
}

void SessionStore::TouchLocked(Entry& entry, Clock::time_point now) {
    (entry.known ? known_ : anonymous_).erase(entry.useOrder);
    entry.lastUse = now;
    entry.useOrder = ++uses_;
    // Reads the flag now, so a session that has identified since its last use moves to known_.
    entry.known = entry.session->identified;
    (entry.known ? known_ : anonymous_).emplace(entry.useOrder, entry.session->id);
}

void SessionStore::DropExpiredLocked(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // Taken before the erase, which invalidates `it`.
        auto next = std::next(it);
        if (now - it->second.lastUse >= idle_)
            EraseLocked(it);
        it = next;
    }
}

bool SessionStore::EvictOneLocked(std::vector<std::string>& evicted) {
    // A session filed as anonymous may have identified since its last use:
    // file it again before choosing it.
    while (!anonymous_.empty()) {
        auto it = sessions_.find(anonymous_.begin()->second);
        if (it->second.session->identified) {
            anonymous_.erase(anonymous_.begin());
            it->second.known = true;
            known_.emplace(it->second.useOrder, it->first);
            continue;
        }
        EraseLocked(it);
        return true;
    }
    // Only identified sessions reach the list passed to the evicted callback.
    if (known_.empty())
        return false;
    evicted.push_back(known_.begin()->second);
    EraseLocked(sessions_.find(known_.begin()->second));
    return true;
}

std::shared_ptr<Session> SessionStore::InsertLocked(std::shared_ptr<Session> session, Clock::time_point now,
                                                    std::vector<std::string>& evicted) {
    // Expired sessions go first; the loop then evicts until below the limit or until both use maps
    // are empty.
    if (sessions_.size() >= max_) {
        DropExpiredLocked(now);
        while (sessions_.size() >= max_ && EvictOneLocked(evicted)) {
        }
    }
    auto [it, inserted] = sessions_.emplace(session->id, Entry{session, now, ++uses_});
    // A duplicate id gives nullptr; Create then retries with a new id.
    if (!inserted)
        return nullptr;
    // An id taken back is no longer counted as dropped; the deque is searched linearly.
    if (dropped_.erase(session->id) > 0)
        droppedOrder_.erase(std::find(droppedOrder_.begin(), droppedOrder_.end(), session->id));
    // A Session built here is not yet identified, so it starts in anonymous_.
    anonymous_.emplace(it->second.useOrder, session->id);
    return session;
}

std::shared_ptr<Session> SessionStore::Create() {
    const auto now = now_();
    std::vector<std::string> evicted;
    std::shared_ptr<Session> created;
    {
        std::lock_guard lock(mutex_);
        // Repeats until newId_ yields an id not already live.
        while (!created)
            created = InsertLocked(std::make_shared<Session>(newId_()), now, evicted);
    }
    Evicted(evicted);
    return created;
}

std::shared_ptr<Session> SessionStore::Adopt(const std::string& id) {
    const auto now = now_();
    std::vector<std::string> evicted;
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sessions_.find(id); it != sessions_.end()) {
            TouchLocked(it->second, now);
            return it->second.session;
        }
        session = InsertLocked(std::make_shared<Session>(id), now, evicted);
    }
    Evicted(evicted);
    return session;
}

std::shared_ptr<Session> SessionStore::Find(const std::string& id) {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return nullptr;
    // An entry reaching exactly idle_ without use counts as expired and is removed here rather
    // than by a sweep.
    if (now - it->second.lastUse >= idle_) {
        EraseLocked(it);
        return nullptr;
    }
    TouchLocked(it->second, now);
    return it->second.session;
}

bool SessionStore::Close(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return false;
    EraseLocked(it);
    return true;
}

std::int64_t SessionStore::RemainingMs(const Session& session) const {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session.id);
    if (it == sessions_.end())
        return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(idle_ - (now - it->second.lastUse));
    return std::max<std::int64_t>(left.count(), 0);
}

std::size_t SessionStore::Size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

ResultCache::ResultCache(std::size_t maxBytes) : max_(maxBytes) {}

int ResultCache::Put(const std::shared_ptr<Session>& session, std::string text) {
    // The byte count grows now and shrinks when the last shared_ptr to the result goes.
    auto result = std::make_shared<const CachedResult>(std::move(text), ledger_);
    int id = 0;
    {
        std::lock_guard lock(session->mutex);
        id = session->nextCacheId++;
        session->cache[id] = result;
        while (session->cache.size() > Session::kMaxCached)
            session->cache.erase(session->cache.begin());
    }
    // Lock order: this mutex, then a session's; never the other way round.
    std::lock_guard lock(mutex_);
    order_.push_back(Item{session, id, result});
    // Without this, the local pointer would keep the result alive and its weak reference would not
    // expire once its session drops it.
    result.reset();
    // Size above 1 keeps the newest item; expired items at the front are just popped.
    while (order_.size() > 1 && (*ledger_ > max_ || order_.front().result.expired())) {
        Item oldest = std::move(order_.front());
        order_.pop_front();
        auto owner = oldest.session.lock();
        if (!owner || oldest.result.expired())
            continue;
        std::lock_guard sessionLock(owner->mutex);
        auto it = owner->cache.find(oldest.id);
        // The entry is erased only when the session still holds that very result.
        if (it != owner->cache.end() && it->second == oldest.result.lock())
            owner->cache.erase(it);
    }
    // Results dropped by their sessions leave expired items behind the front:
    // sweep them whenever the list has doubled since the last sweep.
    if (order_.size() >= nextSweep_) {
        order_.erase(
            std::remove_if(order_.begin(), order_.end(), [](const Item& i) { return i.result.expired(); }),
            order_.end());
        // For example, 100 live items after a sweep set the next sweep at 264.
        nextSweep_ = 2 * order_.size() + 64;
    }
    return id;
}

}  // namespace kqz::server
