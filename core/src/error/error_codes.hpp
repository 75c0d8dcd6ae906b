// The language's error codes and message templates, and the filling of templates.
#pragma once

#include <span>
#include <string_view>

#include "base/alloc.hpp"
#include "json/json.hpp"

namespace qivra_core::error {

// Maps error and warning codes to message templates in one constant table, and declares the
// function that fills a template from an error's details. The table serves two searches:
// is_known_code scans it while compiling, when a Code is made from a literal, and find_template
// scans it at run time, through code_table(), to fetch the text. Both go row by row and compare
// whole codes, so neither needs the rows sorted. The text found goes to populate together with the
// details, whose names must match those between the braces. A code without a row is no failure
// here: the lookup gives nullptr and the caller picks a fallback.
struct CodeTemplate {
    // Compared whole and with regard to case, so "S0201" finds its row while "s0201" and "S020"
    // find none. A code should stand in one row only: both searches stop at the first match and
    // would not reach a second. Adding a row lets the code be written as a literal in Error(Code).
    // Removing or renaming one breaks the build wherever that literal is still used, but a code
    // passed to Error::named is not checked and would then show its `message` detail or "Unknown
    // error". The view refers to a string literal, so the row owns no memory.
    std::string_view code;
    // Two braces keep the quotes of a string, three drop them. With index 2 and token "sum", T0410
    // begins: Argument 2 of function "sum" does not match. T1005 with the same token ends in: Did
    // you mean $sum? The $ before its three braces is plain text. A name in braces must equal the
    // detail's name exactly, or the message says "undefined" unless a quote has that name. Text
    // around a placeholder also decides its length: message() gives U1001, a lone "{{{message}}}",
    // whole, while U2001 has words before it and so quotes at most kMaxQuote bytes.
    std::string_view text;
};

// The 116 codes with their templates, in table order. Placeholders: {{name}} is replaced by the
// JSON text of the detail `name`, {{{name}}} by the raw characters of a string detail. The texts
// are part of the language and are reproduced exactly.
inline constexpr CodeTemplate kCodeTable[] = {
    {"S0101", "String literal must be terminated by a matching quote"},
    {"S0102", "Number out of range: {{token}}"},
    {"S0103", "Unsupported escape sequence: \\{{token}}"},
    {"S0104", "The escape sequence \\u must be followed by 4 hex digits"},
    {"S0105", "Quoted property name must be terminated with a backquote (`)"},
    {"S0106", "Comment has no closing tag"},
    {"S0201", "Syntax error: {{token}}"},
    {"S0202", "Expected {{value}}, got {{token}}"},
    {"S0203", "Expected {{value}} before end of expression"},
    {"S0204", "Unknown operator: {{token}}"},
    {"S0205", "Unexpected token: {{token}}"},
    {"S0206", "Unknown expression type: {{token}}"},
    {"S0207", "Unexpected end of expression"},
    {"S0208", "Parameter {{value}} of function definition must be a variable name (start with $)"},
    {"S0209", "A predicate cannot follow a grouping expression in a step"},
    {"S0210", "Each step can only have one grouping expression"},
    {"S0211", "The symbol {{token}} cannot be used as a unary operator"},
    {"S0212", "The left side of := must be a variable name (start with $)"},
    {"S0213", "The literal value {{value}} cannot be used as a step within a path expression"},
    {"S0214", "The right side of {{token}} must be a variable name (start with $)"},
    {"S0215", "A context variable binding must precede any predicates on a step"},
    {"S0216", "A context variable binding must precede the 'order-by' clause on a step"},
    {"S0217", "The object representing the 'parent' cannot be derived from this expression"},
    {"S0301", "Empty regular expressions are not allowed"},
    {"S0302", "No terminating / in regular expression"},
    {"S0402", "Choice groups containing parameterized types are not supported"},
    {"S0401", "Type parameters can only be applied to functions and arrays"},
    {"S0500", "Attempted to evaluate an expression containing syntax error(s)"},
    {"T0410", "Argument {{index}} of function {{token}} does not match function signature"},
    {"T0411", "Context value is not a compatible type with argument {{index}} of function {{token}}"},
    {"T0412", "Argument {{index}} of function {{token}} must be an array of {{type}}"},
    {"T1003", "Key in object structure must evaluate to a string; got: {{value}}"},
    {"T1005", "Attempted to invoke a non-function. Did you mean ${{{token}}}?"},
    {"T1006", "Attempted to invoke a non-function"},
    {"T1007", "Attempted to partially apply a non-function. Did you mean ${{{token}}}?"},
    {"T1008", "Attempted to partially apply a non-function"},
    {"T1010",
     "The matcher function argument passed to function {{token}} does not return the correct object structure"},
    {"T2001", "The left side of the {{token}} operator must evaluate to a number"},
    {"T2002", "The right side of the {{token}} operator must evaluate to a number"},
    {"T2003", "The left side of the range operator (..) must evaluate to an integer"},
    {"T2004", "The right side of the range operator (..) must evaluate to an integer"},
    {"T2006", "The right side of the function application operator ~> must be a function"},
    {"T2007", "Type mismatch when comparing values {{value}} and {{value2}} in order-by clause"},
    {"T2008", "The expressions within an order-by clause must evaluate to numeric or string values"},
    {"T2009", "The values {{value}} and {{value2}} either side of operator {{token}} must be of the same data type"},
    {"T2010", "The expressions either side of operator {{token}} must evaluate to numeric or string values"},
    {"T2011", "The insert/update clause of the transform expression must evaluate to an object: {{value}}"},
    {"T2012", "The delete clause of the transform expression must evaluate to a string or array of strings: {{value}}"},
    {"T2013",
     "The transform expression clones the input object using the $clone() function.  This has been overridden in the "
     "current scope by a non-function."},
    {"D1001", "Number out of range: {{value}}"},
    {"D1002", "Cannot negate a non-numeric value: {{value}}"},
    {"D1004", "Regular expression matches zero length string"},
    {"D1009", "Multiple key definitions evaluate to same key: {{value}}"},
    {"D1011", "Stack overflow. Check for non-terminating recursive function.  Consider rewriting as tail-recursive"},
    {"D1012", "Evaluation timeout after {{value}} milliseconds. Check for infinite loop"},
    {"D1013", "Object property names starting with _qivra_ are reserved for internal use: {{value}}"},
    {"D2005", "The left side of := must be a variable name (start with $)"},
    {"D2014",
     "The size of the sequence allocated by the range operator (..) must not exceed 1e7.  Attempted to allocate "
     "{{value}}."},
    {"D2015", "The maximum sequence length of {{value}} was exceeded."},
    {"D2016",
     "The size of the string requested by the $pad function must not exceed 1e7.  Attempted to allocate {{value}}."},
    {"D3001", "Attempting to invoke string function on Infinity or NaN"},
    {"D3010", "Second argument of replace function cannot be an empty string"},
    {"D3011", "Fourth argument of replace function must evaluate to a positive number"},
    {"D3012", "Attempted to replace a matched string with a non-string value"},
    {"D3020", "Third argument of split function must evaluate to a positive number"},
    {"D3030", "Unable to cast value to a number: {{value}}"},
    {"D3040", "Third argument of match function must evaluate to a positive number"},
    {"D3050", "The second argument of reduce function must be a function with at least two arguments"},
    {"D3060", "The sqrt function cannot be applied to a negative number: {{value}}"},
    {"D3061",
     "The power function has resulted in a value that cannot be represented as a JSON number: base={{value}}, "
     "exponent={{exp}}"},
    {"D3070",
     "The single argument form of the sort function can only be applied to an array of strings or an array of numbers. "
     " Use the second argument to specify a comparison function"},
    {"D3080", "The picture string must only contain a maximum of two sub-pictures"},
    {"D3081", "The sub-picture must not contain more than one instance of the 'decimal-separator' character"},
    {"D3082", "The sub-picture must not contain more than one instance of the 'percent' character"},
    {"D3083", "The sub-picture must not contain more than one instance of the 'per-mille' character"},
    {"D3084", "The sub-picture must not contain both a 'percent' and a 'per-mille' character"},
    {"D3085",
     "The mantissa part of a sub-picture must contain at least one character that is either an 'optional digit "
     "character' or a member of the 'decimal digit family'"},
    {"D3086",
     "The sub-picture must not contain a passive character that is preceded by an active character and that is "
     "followed by another active character"},
    {"D3087",
     "The sub-picture must not contain a 'grouping-separator' character that appears adjacent to a 'decimal-separator' "
     "character"},
    {"D3088", "The sub-picture must not contain a 'grouping-separator' at the end of the integer part"},
    {"D3089", "The sub-picture must not contain two adjacent instances of the 'grouping-separator' character"},
    {"D3090",
     "The integer part of the sub-picture must not contain a member of the 'decimal digit family' that is followed by "
     "an instance of the 'optional digit character'"},
    {"D3091",
     "The fractional part of the sub-picture must not contain an instance of the 'optional digit character' that is "
     "followed by a member of the 'decimal digit family'"},
    {"D3092",
     "A sub-picture that contains a 'percent' or 'per-mille' character must not contain a character treated as an "
     "'exponent-separator'"},
    {"D3093",
     "The exponent part of the sub-picture must comprise only of one or more characters that are members of the "
     "'decimal digit family'"},
    {"D3100", "The radix of the formatBase function must be between 2 and 36.  It was given {{value}}"},
    {"D3110", "The argument of the toMillis function must be an ISO 8601 formatted timestamp. Given {{value}}"},
    {"D3120", "Syntax error in expression passed to function eval: {{value}}"},
    {"D3121", "Dynamic error evaluating the expression passed to function eval: {{value}}"},
    {"D3130",
     "Formatting or parsing an integer as a sequence starting with {{value}} is not supported by this implementation"},
    {"D3131", "In a decimal digit pattern, all digits must be from the same decimal group"},
    {"D3132", "Unknown component specifier {{value}} in date/time picture string"},
    {"D3133",
     "The 'name' modifier can only be applied to months and days in the date/time picture string, not {{value}}"},
    {"D3134", "The timezone integer format specifier cannot have more than four digits"},
    {"D3135", "No matching closing bracket ']' in date/time picture string"},
    {"D3136", "The date/time picture string is missing specifiers required to parse the timestamp"},
    {"D3137", "{{{message}}}"},
    {"D3138", "The $single() function expected exactly 1 matching result.  Instead it matched more."},
    {"D3139", "The $single() function expected exactly 1 matching result.  Instead it matched 0."},
    {"D3140", "Malformed URL passed to ${{{functionName}}}(): {{value}}"},
    {"D3141", "{{{message}}}"},
    {"D3150", "The timezone must be a number of hours and minutes, such as +0530: {{value}}"},
    {"U1001", "{{{message}}}"},
    {"U1002", "The function ${{{token}}} returned a promise: asynchronous functions are not supported"},
    {"U1003", "The evaluation was cancelled"},
    {"U1004", "The input could not be read: {{{message}}}"},
    {"U1005", "A function passed to ${{{token}}} was called after ${{{token}}} returned"},
    {"U2001", "The input is not valid JSON: {{{message}}}"},
    {"W0101", "This annotation is not attached to an expression and will be ignored"},
    {"W0102", "Unknown annotation tag @{{{tag}}}; expected @label, @message or @id"},
    {"W0103", "The value of annotation tag @{{{tag}}} should be a JSON string literal"},
    {"W0201", "Field {{token}} is not in the schema{{{hint}}}"},
    {"W0202", "Unknown function ${{{token}}}{{{hint}}}"},
    {"W0203", "Function ${{{token}}} takes {{{expected}}} but is given {{{count}}}"},
    {"W0204", "Variable ${{{token}}} is not declared{{{hint}}}"},
    {"W0205", "Argument {{{index}}} of ${{{token}}} is {{{type}}}, which does not match the signature {{{signature}}}"},
};

// The span takes its length from the array, so a row added to kCodeTable is included with no count
// to update. It refers to the array itself, an inline constexpr object that lives as long as the
// program and is shared by all translation units; a pointer into a row, such as the one
// find_template returns, therefore stays valid and is not to be freed. Callers get const rows in
// table order, which is not the order of the codes: S0402 stands before S0401, and the S and T
// rows before the D rows. A binary search over it would miss rows.
inline constexpr std::span<const CodeTemplate> code_table() noexcept { return kCodeTable; }

// Whether `code` is in the table; used when compiling to check the codes the core writes.
constexpr bool is_known_code(std::string_view code) noexcept {
    // Stops at the first equal code: for "S0201" that is the seventh row. The cost grows with the
    // table, but for a Code made from a literal it is paid while compiling, not when the error is
    // raised. The function must stay usable in constant evaluation, because the consteval
    // constructor of Code calls it; that is why its body is in the header and does nothing but
    // compare string views. find_template could not take its place there, as it is not constexpr
    // and is defined in error.cpp.
    for (const CodeTemplate& row : kCodeTable)
        if (row.code == code) return true;
    // Reached when no row matched, as for an empty text or a mistyped "S201". In the constructor
    // of Code this result leads to a throw, which constant evaluation does not allow, so the build
    // fails at the literal and no exception can arise from it at run time. Codes known only at run
    // time come through Error::named, whose private Code constructor skips this check.
    // "MemoryError" is one of them: it has no row, so message() falls back to a string `message`
    // detail or "Unknown error".
    return false;
}

// The template of `code`, or nullptr when the code is not in the table.
const std::string_view* find_template(std::string_view code) noexcept;

// Fills a template: "{{name}}" becomes the compact JSON text of the detail `name`, "{{{name}}}" the
// raw characters of a string detail (the JSON text of any other); a missing detail becomes its
// entry in `quotes` when it has one (its string's characters), else "undefined"; an opener without
// its closer is copied through. Inserted text is never scanned again.
//
// Each placeholder quotes at most kMaxQuote bytes of its text, cut at a character boundary and
// followed by "…", and only that much of a detail's JSON text is ever written, whatever the size
// of the detail. A template that is one three-brace placeholder and nothing else ("{{{message}}}")
// quotes nothing: its text is the message itself, whole, unless `quote_all`.
Text populate(std::string_view templ, const json::Object& details, const json::Object* quotes = nullptr,
              bool quote_all = false);

}  // namespace qivra_core::error
