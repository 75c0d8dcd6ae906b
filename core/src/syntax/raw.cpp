// The raw tree: destruction, token values and the debug dump.
#include "syntax/raw.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "base/stack.hpp"
#include "syntax/tree_writer.hpp"

namespace qivra_core::parser {

namespace {

using ast::TreeWriter;

// Indexed by the numeric value of RawKind, so the names must stand in the order of the
// enumerators.
constexpr std::string_view kKindNames[] = {
    "Name",        "Variable", "String",    "Number",    "Value", "Regex",  "Wildcard", "Descendants",
    "Parent",      "Binary",   "Sort",      "Group",     "Array", "Object", "Negate",   "Call",
    "Placeholder", "Lambda",   "Condition", "Transform", "Block", "End",
};
// This catches a name that is missing or extra, but not two that are swapped, so a new kind must
// be added at the same place in the enum and in the table.
static_assert(std::size(kKindNames) == kRawKindCount);

// A name prints bare unless it could be read as another kind of node: empty, a word of the
// language, starting with a digit or "$", or holding white space, an operator character, a quote
// or a control character.
bool bare_name(std::string_view s) noexcept {
    if (s.empty() || s == "true" || s == "false" || s == "null") return false;
    // Only the first character is tested for a digit: "a1" can print bare, while "1a" is quoted.
    // The empty text has already returned above, so s[0] exists.
    if (s[0] >= '0' && s[0] <= '9') return false;
    // The bytes are read as unsigned because, where char is signed, the bytes of a non-ASCII
    // character would be negative and pass for control characters in the c <= 0x20 test.
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '`' || c == '$' || c == '\\' ||
            lexer::is_operator_char(c))
            return false;
    }
    return true;
}

// Declared ahead because the helpers below call it for each child, and it calls them back through
// dump_bare.
void dump_node(TreeWriter& w, const Raw& n, bool spans, std::size_t depth);

// " child child ..." for the children [from, end).
void dump_children(TreeWriter& w, const Raw& n, std::size_t from, bool spans, std::size_t depth) {
    // The space goes before each child, so a node without children closes right after its head, as
    // in "(block)".
    for (std::size_t i = from; i < n.children.size(); ++i) {
        w.put(' ');
        dump_node(w, *n.children[i], spans, depth + 1);
    }
}

// " (k v) (k v) ..." for the pairs starting at child `from`.
void dump_pairs(TreeWriter& w, const Raw& n, std::size_t from, bool spans, std::size_t depth) {
    // Testing i + 1 keeps the read of the value in bounds: a last key with no value would be left
    // out. A group starts at 1 to pass over its lhs, so its pairs are children 1 and 2, then 3 and
    // 4.
    for (std::size_t i = from; i + 1 < n.children.size(); i += 2)
        w.pair([&] { dump_node(w, *n.children[i], spans, depth + 1); },
               [&] { dump_node(w, *n.children[i + 1], spans, depth + 1); });
}

// "(head child child ...)"
void dump_list(TreeWriter& w, std::string_view head, const Raw& n, bool spans, std::size_t depth) {
    w.put('(');
    w.put(head);
    dump_children(w, n, 0, spans, depth);
    w.put(')');
}

// Writes the node without its annotation, which dump_node puts around the result. The "[]" and
// span suffixes are written here, so they stay next to the node, inside the "(doc ...)" wrapper.
void dump_bare(TreeWriter& w, const Raw& n, bool spans, std::size_t depth) {
    switch (n.kind) {
        case RawKind::Name: w.name(n.name(), bare_name(n.name())); break;
        case RawKind::Variable:
            w.put('$');
            w.put(n.name());
            break;
        case RawKind::String: w.string(n.str()); break;
        case RawKind::Number: w.number(n.number); break;
        case RawKind::Value:
            w.put(n.constant == lexer::Constant::True    ? "true"
                  : n.constant == lexer::Constant::False ? "false"
                                                         : "null");
            break;
        case RawKind::Regex: w.regex(n.pattern_text(), n.flags); break;
        case RawKind::Wildcard: w.put("*"); break;
        case RawKind::Descendants: w.put("**"); break;
        case RawKind::Parent: w.put("%"); break;
        case RawKind::Placeholder: w.put("?"); break;
        case RawKind::End: w.put("(end)"); break;
        case RawKind::Binary:
            // A predicate is headed by a word instead of its operator text "[", which would be
            // hard to tell from the brackets of the "[]" and span suffixes.
            dump_list(w, n.symbol().infix == ops::Construct::Filter ? std::string_view("filter") : n.op_text(), n,
                      spans, depth);
            break;
        case RawKind::Sort:
            w.put("(sort ");
            dump_node(w, n.lhs(), spans, depth + 1);
            for (std::size_t i = 1; i < n.children.size(); ++i) {
                // Child 0 is the sorted operand, so the flag of child i is at i - 1; a term with
                // no flag counts as ascending. With children a, b, c and flags false, true the
                // output is "(sort a b (desc c))".
                const bool desc = i - 1 < n.descending.size() && n.descending[i - 1];
                w.put(desc ? " (desc " : " ");
                dump_node(w, *n.children[i], spans, depth + 1);
                if (desc) w.put(')');
            }
            w.put(')');
            break;
        case RawKind::Group:
            w.put("(group ");
            dump_node(w, n.lhs(), spans, depth + 1);
            dump_pairs(w, n, 1, spans, depth);
            w.put(')');
            break;
        case RawKind::Array: dump_list(w, "array", n, spans, depth); break;
        case RawKind::Object:
            w.put("(object");
            dump_pairs(w, n, 0, spans, depth);
            w.put(')');
            break;
        case RawKind::Negate: dump_list(w, "neg", n, spans, depth); break;
        case RawKind::Call: dump_list(w, "call", n, spans, depth); break;
        case RawKind::Lambda: {
            w.put("(lambda (");
            // The parameters are all the children but the last, which is the body, so a lambda
            // must have at least one child. Without parameters the list prints as "()".
            const auto params = n.params();
            for (std::size_t i = 0; i < params.size(); ++i) {
                if (i) w.put(' ');
                dump_node(w, *params[i], spans, depth + 1);
            }
            w.put(')');
            if (n.signature) {
                w.put(' ');
                w.put(n.signature->text);
            }
            w.put(' ');
            dump_node(w, n.body(), spans, depth + 1);
            w.put(')');
            break;
        }
        case RawKind::Condition: dump_list(w, "?", n, spans, depth); break;
        case RawKind::Transform: dump_list(w, "transform", n, spans, depth); break;
        case RawKind::Block: dump_list(w, "block", n, spans, depth); break;
    }
    // The order is fixed: the "[]" mark follows the closing parenthesis of the node, and the span
    // comes after it, so a marked name a reads "a[]" and then "[start,end)@offset".
    if (n.keep_array) w.put("[]");
    if (spans) {
        w.put('[');
        w.integer(n.span.start);
        w.put(',');
        w.integer(n.span.end);
        w.put(")@");
        w.integer(n.offset);
    }
}

void dump_node(TreeWriter& w, const Raw& n, bool spans, std::size_t depth) {
    w.nested(depth, [&] {
        // The annotation is not a level of the tree, so dump_bare gets the same depth with or
        // without it.
        if (!n.annotation) return dump_bare(w, n, spans, depth);
        const annotation::Annotation& a = *n.annotation;
        w.put("(doc ");
        // An unset field writes nothing, but one set to an empty text is still written. Each field
        // brings its own trailing space, which separates it from the next field or from the node.
        const auto field = [&](std::string_view name, const std::optional<Text>& v) {
            if (!v) return;
            w.tag(name, *v);
            w.put(' ');
        };
        field("description", a.description);
        field("label", a.label);
        field("message", a.message);
        field("id", a.id);
        dump_bare(w, n, spans, depth);
        w.put(')');
    });
}

Text dump_tree(const Raw& root, bool spans) {
    TreeWriter w;
    dump_node(w, root, spans, 0);
    return std::move(w).take();
}

}  // namespace

// There is no range check, so `kind` must be one of the enumerators. The view refers to a string
// literal and stays valid for the whole run.
std::string_view kind_name(RawKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

// Clearing the children runs this destructor for each of them, which is how the guard is entered
// again at every level that has children; a leaf skips it.
Raw::~Raw() {
    // Children are dropped here, inside the guard, rather than by the member destructors after
    // this body, so that each level of a deep tree checks the stack before going one deeper.
    if (!children.empty()) stack::grow_noexcept([this] { children.clear(); });
}

json::Value Raw::token_value() const {
    switch (kind) {
        case RawKind::Name:
        case RawKind::Variable:
        case RawKind::String: return json::Value(text.view());
        case RawKind::Number: return json::Value::integral_or_float(number);
        case RawKind::Value:
            // Null is handled before the comparison below, which would otherwise turn it into
            // false.
            if (constant == lexer::Constant::Null) return json::Value();
            return json::Value(constant == lexer::Constant::True);
        default: return json::Value();
    }
}

Text Raw::dump() const { return dump_tree(*this, false); }

Text Raw::dump_spans() const { return dump_tree(*this, true); }

void mark_keep_array(Raw& node) noexcept {
    // Each step goes from a predicate to the node it filters, and any other node, a different
    // binary operator included, stops the walk and takes the mark. For a[0][1][] it passes two
    // filters and marks a, so the dump shows "(filter (filter a[] 0) 1)".
    Raw* n = &node;
    while (n->kind == RawKind::Binary && n->symbol().infix == ops::Construct::Filter) n = &n->lhs();
    n->keep_array = true;
}

}  // namespace qivra_core::parser
