// events.cpp - the event stream's subscriptions and delivery (see events.h
// for who publishes on which thread).
#include "events.h"

#include <algorithm>

namespace plc_host::events {

// Delivers published events from a subscriber list that is copied and replaced under list_mutex,
// so publish holds that lock just long enough to take a snapshot. Direct handlers then run on the
// publishing thread, while mailboxes store copies until their owner calls take. The union of all
// subscriber masks lets publish return early when nobody wants a kind.
void mailbox::put(const body &b) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            lost_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queue_.push_back(b);
    }
    // Notifying after the lock is released spares the woken reader from blocking on mutex_ at
    // once.
    wake_.notify_one();
}

bool mailbox::take(std::vector<body> *out, std::chrono::milliseconds timeout) {
    out->clear();
    std::unique_lock lock(mutex_);
    if (queue_.empty() && timeout.count() > 0) wake_.wait_for(lock, timeout, [this] { return !queue_.empty(); });
    // The queue receives the caller's emptied vector, so a reader that passes the same one each
    // time reuses its storage.
    out->swap(queue_);
    return !out->empty();
}

subscription &subscription::operator=(subscription &&o) noexcept {
    if (this != &o) {
        // Ends the subscription held so far; once id_ is overwritten, nothing could remove its
        // entry.
        reset();
        stream_ = std::move(o.stream_);
        id_ = o.id_;
        o.stream_.reset();
    }
    return *this;
}

void subscription::reset() {
    if (std::shared_ptr<void> s = stream_.lock()) stream::remove(s, id_);
    stream_.reset();
}

subscription stream::subscribe(uint32_t mask, handler on) {
    entry e;
    e.mask = mask;
    e.call = std::make_shared<direct>();
    e.call->on = std::move(on);
    return add(std::move(e));
}

subscription stream::subscribe(std::shared_ptr<mailbox> box) {
    entry e;
    // Read the mask before box is moved from on the next line.
    e.mask = box->mask();
    e.box = std::move(box);
    return add(std::move(e));
}

subscription stream::add(entry e) {
    std::lock_guard lock(state_->list_mutex);
    e.id = state_->next_id++;
    const uint64_t id = e.id;
    auto next = std::make_shared<list>(*state_->subscribers);
    next->push_back(std::move(e));
    state_->subscribers = std::move(next);
    state_->update_mask();
    return subscription(std::weak_ptr<void>(state_), id);
}

void stream::remove(const std::shared_ptr<void> &s, uint64_t id) {
    state &st = *static_cast<state *>(s.get());
    std::shared_ptr<direct> call;
    {
        std::lock_guard lock(st.list_mutex);
        auto next = std::make_shared<list>(*st.subscribers);
        auto it = std::find_if(next->begin(), next->end(), [id](const entry &e) { return e.id == id; });
        if (it == next->end()) return;
        call = it->call;
        next->erase(it);
        st.subscribers = std::move(next);
        st.update_mask();
    }
    // A publisher that loaded the former list may be about to call it.
    if (call) {
        // Taken only after list_mutex is released: a handler that publishes holds calling and then
        // wants list_mutex, so nesting them the other way could deadlock.
        std::lock_guard calling(call->calling);
        call->alive = false;
    }
}

void stream::state::update_mask() {
    uint32_t m = 0;
    // Masks 4 and 8 combine to 12, so a cycle event (2) is skipped without locking.
    for (const entry &e : *subscribers) m |= e.mask;
    mask.store(m, std::memory_order_release);
}

void stream::publish(const body &b) {
    const uint32_t k = kind_of(b);
    if (!wanted(k)) return;
    std::shared_ptr<const list> subscribers;
    {
        std::lock_guard lock(state_->list_mutex);
        subscribers = state_->subscribers;
    }
    for (const entry &e : *subscribers) {
        if ((e.mask & k) == 0) continue;
        if (e.box) {
            e.box->put(b);
            continue;
        }
        std::lock_guard calling(e.call->calling);
        if (e.call->alive) e.call->on(b);
    }
}

}  // namespace plc_host::events
