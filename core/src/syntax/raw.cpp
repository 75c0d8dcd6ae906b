// The raw tree: destruction, token values and the debug dump.
#include "syntax/raw.hpp"

#include <charconv>

#include "base/number_text.hpp"
#include "base/stack.hpp"

namespace qivra_core::parser {

namespace {

constexpr std::string_view kKindNames[] = {
    "Name",   "Variable", "String",      "Number", "Value",  "Regex",     "Wildcard", "Descendants",
    "Parent", "Binary",   "Sort",        "Group",  "Array",  "Object",    "Negate",   "Call",
    "Placeholder", "Lambda", "Condition", "Transform", "Block", "End",
};
static_assert(std::size(kKindNames) == kRawKindCount);

// A name prints bare unless it could be read as another kind of node: empty, a word of the
// language, starting with a digit or "$", or holding white space, an operator character, a quote
// or a control character.
bool bare_name(std::string_view s) noexcept {
    if (s.empty() || s == "true" || s == "false" || s == "null") return false;
    if (s[0] >= '0' && s[0] <= '9') return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '`' || c == '$' || c == '\\' ||
            lexer::is_operator_char(c))
            return false;
    }
    return true;
}


void dump_node(Text& out, const Raw& n, bool spans, std::size_t depth);

// " child child ..." for the children [from, end).
void dump_children(Text& out, const Raw& n, std::size_t from, bool spans, std::size_t depth) {
    for (std::size_t i = from; i < n.children.size(); ++i) {
        out.push_back(' ');
        dump_node(out, *n.children[i], spans, depth + 1);
    }
}

// " (k v) (k v) ..." for the pairs starting at child `from`.
void dump_pairs(Text& out, const Raw& n, std::size_t from, bool spans, std::size_t depth) {
    for (std::size_t i = from; i + 1 < n.children.size(); i += 2) {
        out.append(" (");
        dump_node(out, *n.children[i], spans, depth + 1);
        out.push_back(' ');
        dump_node(out, *n.children[i + 1], spans, depth + 1);
        out.push_back(')');
    }
}

void dump_bare(Text& out, const Raw& n, bool spans, std::size_t depth) {
    switch (n.kind) {
        case RawKind::Name:
            if (bare_name(n.name())) {
                out.append(n.name());
            } else {
                out.push_back('`');
                out.append(n.name());
                out.push_back('`');
            }
            break;
        case RawKind::Variable:
            out.push_back('$');
            out.append(n.name());
            break;
        case RawKind::String:
            json::write_json_string(out, n.str());
            break;
        case RawKind::Number:
            value::append_js_number(out, n.number);
            break;
        case RawKind::Value:
            out.append(n.constant == lexer::Constant::True    ? "true"
                       : n.constant == lexer::Constant::False ? "false"
                                                              : "null");
            break;
        case RawKind::Regex:
            out.push_back('/');
            out.append(n.pattern_text());
            out.push_back('/');
            out.append(n.flags);
            break;
        case RawKind::Wildcard: out.append("*"); break;
        case RawKind::Descendants: out.append("**"); break;
        case RawKind::Parent: out.append("%"); break;
        case RawKind::Placeholder: out.append("?"); break;
        case RawKind::End: out.append("(end)"); break;
        case RawKind::Binary:
            out.push_back('(');
            out.append(n.op == "[" ? std::string_view("filter") : n.op);
            dump_children(out, n, 0, spans, depth);
            out.push_back(')');
            break;
        case RawKind::Sort:
            out.append("(sort ");
            dump_node(out, n.lhs(), spans, depth + 1);
            for (std::size_t i = 1; i < n.children.size(); ++i) {
                const bool desc = i - 1 < n.descending.size() && n.descending[i - 1];
                out.append(desc ? " (desc " : " ");
                dump_node(out, *n.children[i], spans, depth + 1);
                if (desc) out.push_back(')');
            }
            out.push_back(')');
            break;
        case RawKind::Group:
            out.append("(group ");
            dump_node(out, n.lhs(), spans, depth + 1);
            dump_pairs(out, n, 1, spans, depth);
            out.push_back(')');
            break;
        case RawKind::Array:
            out.append("(array");
            dump_children(out, n, 0, spans, depth);
            out.push_back(')');
            break;
        case RawKind::Object:
            out.append("(object");
            dump_pairs(out, n, 0, spans, depth);
            out.push_back(')');
            break;
        case RawKind::Negate:
            out.append("(neg");
            dump_children(out, n, 0, spans, depth);
            out.push_back(')');
            break;
        case RawKind::Call:
            out.append("(call");
            dump_children(out, n, 0, spans, depth);
            out.push_back(')');
            break;
        case RawKind::Lambda: {
            out.append("(lambda (");
            const auto params = n.params();
            for (std::size_t i = 0; i < params.size(); ++i) {
                if (i) out.push_back(' ');
                dump_node(out, *params[i], spans, depth + 1);
            }
            out.push_back(')');
            if (n.signature) {
                out.push_back(' ');
                out.append(n.signature->text);
            }
            out.push_back(' ');
            dump_node(out, n.body(), spans, depth + 1);
            out.push_back(')');
            break;
        }
        case RawKind::Condition:
            out.append("(?");
            dump_children(out, n, 0, spans, depth);
            out.push_back(')');
            break;
        case RawKind::Transform:
            out.append("(transform");
            dump_children(out, n, 0, spans, depth);
            out.push_back(')');
            break;
        case RawKind::Block:
            out.append("(block");
            dump_children(out, n, 0, spans, depth);
            out.push_back(')');
            break;
    }
    if (n.keep_array) out.append("[]");
    if (spans) {
        out.push_back('[');
        append_integer(out, n.span.start);
        out.push_back(',');
        append_integer(out, n.span.end);
        out.append(")@");
        append_integer(out, n.offset);
    }
}

void dump_node(Text& out, const Raw& n, bool spans, std::size_t depth) {
    stack::nest(depth, [&] {
        if (!n.annotation) return dump_bare(out, n, spans, depth);
        const annotation::Annotation& a = *n.annotation;
        out.append("(doc ");
        const auto field = [&](std::string_view name, const std::optional<Text>& v) {
            if (!v) return;
            out.append(name);
            out.push_back('=');
            json::write_json_string(out, *v);
            out.push_back(' ');
        };
        field("description", a.description);
        field("label", a.label);
        field("message", a.message);
        field("id", a.id);
        dump_bare(out, n, spans, depth);
        out.push_back(')');
    });
}

}  // namespace

std::string_view kind_name(RawKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

Raw::~Raw() {
    // Children are dropped here, inside the guard, rather than by the member destructors after
    // this body, so that each level of a deep tree checks the stack before going one deeper.
    if (!children.empty()) stack::grow([this] { children.clear(); });
}

json::Value Raw::token_value() const {
    switch (kind) {
        case RawKind::Name:
        case RawKind::Variable:
        case RawKind::String:
            return json::Value(text.view());
        case RawKind::Number:
            return json::Value::integral_or_float(number);
        case RawKind::Value:
            if (constant == lexer::Constant::Null) return json::Value();
            return json::Value(constant == lexer::Constant::True);
        default:
            return json::Value();
    }
}

Text Raw::dump() const {
    Text out;
    dump_node(out, *this, false, 0);
    return out;
}

Text Raw::dump_spans() const {
    Text out;
    dump_node(out, *this, true, 0);
    return out;
}

void mark_keep_array(Raw& node) noexcept {
    Raw* n = &node;
    while (n->is_binary("[")) n = &n->lhs();
    n->keep_array = true;
}

}  // namespace qivra_core::parser
