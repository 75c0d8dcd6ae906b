/*
 * Holds syntax trees by source text in two lists, each least recently used first, with one index
 * of positions over both. New trees enter the window, unless their hash was pushed out before and
 * `admit` lets them straight into the main part; a later find may promote them. Dropped trees go
 * to the caller's `leaving`.
 */
#include "eval/text_cache.hpp"

namespace qivra_core::eval {

const ast::Ast* TextCache::find(const Key& key, Leaving& leaving) {
    // Misses count too, so a tree kept after one already has its request in the estimate.
    asked_.add(key.hash, period());
    const auto found = trees_.find(key);
    if (found == trees_.end()) return nullptr;
    const Order::iterator at = found->second;
    if (at->main) {
        // Splicing keeps iterators valid, so the index needs no update.
        main_.splice(main_.end(), main_, at);
    } else if (admit(at->hash, at->weight, leaving)) {
        at->main = true;
        window_bytes_ -= at->weight;
        main_bytes_ += at->weight;
        main_.splice(main_.end(), window_, at);
    } else {
        window_.splice(window_.end(), window_, at);
    }
    return at->tree.get();
}

void TextCache::keep(std::uint64_t hash, std::shared_ptr<const ast::Ast> tree, std::size_t weight, Leaving& leaving) {
    const bool main = pushed_out_.contains(hash) && admit(hash, weight, leaving);
    Order& order = main ? main_ : window_;
    order.push_back(Entry{std::move(tree), hash, weight, main});
    (main ? main_bytes_ : window_bytes_) += weight;
    const Entry& latest = order.back();
    trees_.emplace(Key{latest.tree->source, hash}, std::prev(order.end()));
    if (!main) trim_window(leaving);
}

bool TextCache::admit(std::uint64_t hash, std::size_t weight, Leaving& leaving) {
    if (weight > kMainBytes) return false;
    // The trees that would go, least recently used first, must each have been asked for less
    // often than this one: on a tie (a table taken in turn), those in the main part stay.
    const unsigned asked = asked_.estimate(hash);
    // Victims are only tallied until all have lost, so a refusal drops nothing. With 10 bytes free
    // and weight 30, two victims of 15 must go. The check on `weight` above ends the loop by the
    // list's end.
    std::size_t freed = 0;
    Order::iterator last = main_.begin();
    while (main_bytes_ - freed + weight > kMainBytes) {
        if (asked_.estimate(last->hash) >= asked) return false;
        freed += last->weight;
        ++last;
    }
    while (main_.begin() != last) drop(main_, main_bytes_, main_.begin(), leaving);
    return true;
}

void TextCache::trim_window(Leaving& leaving) {
    // The newest tree stays even when it alone exceeds the window.
    while (window_bytes_ > kWindowBytes && window_.size() > 1) {
        if (!pushed_out_.made()) {
            pushed_out_.make();
            asked_.make();
        }
        drop(window_, window_bytes_, window_.begin(), leaving);
    }
}

void TextCache::drop(Order& order, std::size_t& bytes, Order::iterator at, Leaving& leaving) {
    trees_.erase(Key{at->tree->source, at->hash});
    bytes -= at->weight;
    pushed_out_.add(at->hash);
    std::shared_ptr<const ast::Ast> gone = std::move(at->tree);
    order.erase(at);
    leaving.leave(std::move(gone));
}

}  // namespace qivra_core::eval
