// Optimizer passes: rewrites of the IR between parsing and emission that shrink the tree, make
// cheaper special nodes (small sets, literal bytes, one-character loops), peel the mandatory
// iterations off small loops and collapse parts that can never match. Every rewrite keeps what the
// pattern matches and what its groups capture.
#pragma once

#include <cstddef>

#include "flags.hpp"
#include "interrupt.hpp"
#include "ir.hpp"

namespace qivra_regex::optimizer {

// Runs the seven passes, each to its fixpoint, in order: simplify_brackets, decat, unroll_loops,
// promote_1char_loops, form_literal_bytes, remove_empties, propagate_early_fails. Iterative over the
// tree's depth; cannot fail. New nodes are made in `arena`, the tree's own. With a poll, each node
// a pass visits is a step of it; once it stops, the passes end at once, the tree left partly
// optimized (the compile then gives it up).
void optimize(ir::Node& root, ir::Arena& arena, const flags::Flags& flags, interrupt::Poll* poll = nullptr);

// True when the node holds a capture group (Loop1CharBody never does). Follows alternation chains
// by a loop; recursion only through nesting the parser bounds.
bool contains_capture_groups(const ir::Node& node);

// True when a loop body may be copied for unrolling: no loop inside and at most `budget` nodes.
// The budget is spent in place.
bool is_unrollable(const ir::Node& node, std::size_t& budget);

// True for a node that can never match: an empty ByteSet or CharSet, a plain Bracket of nothing,
// an inverted Bracket of everything.
bool can_never_match(const ir::Node& node);

}  // namespace qivra_regex::optimizer
