/*
 * Turns JSON text into a tree of JsonValue nodes by recursive descent and looks members up in it.
 * json_parse runs one Parser over the whole text; its value() calls itself for nested arrays and
 * objects, filling each node in place. The parser's methods share one position and one error
 * string, and a false return travels straight up to json_parse. Lookups of absent members give a
 * shared null node, so callers can chain them without checking each step.
 */
#include "tests/crypto/wycheproof/json.h"

#include <cctype>
#include <cstdlib>

namespace {

struct Parser {
    explicit Parser(const std::string &text) : s(text) {}
    // Held by reference, so the text must outlive the parser.
    const std::string &s;
    size_t pos = 0;
    std::string error;

    void skip_ws()
    {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\n' || s[pos] == '\r' || s[pos] == '\t'))
            pos++;
    }
    // Keeps only the first error, the one nearest the cause, and returns false so that callers can
    // write "return fail(...)".
    bool fail(const char *what)
    {
        if (error.empty())
            error = std::string(what) + " at offset " + std::to_string(pos);
        return false;
    }
    // Moves pos only on a match. What follows the word is left to the caller, so "truex" fails
    // there, on the "x".
    bool literal(const char *word)
    {
        size_t n = std::char_traits<char>::length(word);
        if (s.compare(pos, n, word) != 0)
            return fail("bad literal");
        pos += n;
        return true;
    }
    // Appends a code point in one to four bytes: the lead byte carries the top bits and each
    // further byte six more. U+20AC becomes E2 82 AC.
    static void put_utf8(std::string &out, unsigned cp)
    {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    bool hex4(unsigned &v)
    {
        if (pos + 4 > s.size())
            return fail("short \\u escape");
        v = 0;
        for (int i = 0; i < 4; i++) {
            char c = s[pos++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }
    // Must be called with pos on the opening quote; on success pos is just past the closing one.
    bool string(std::string &out)
    {
        pos++;  // opening quote
        out.clear();
        while (pos < s.size()) {
            char c = s[pos++];
            if (c == '"')
                return true;
            // Other bytes are copied unchanged, so UTF-8 in the text stays as it is.
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character leaves the loop and is reported as an unterminated
            // string.
            if (pos >= s.size())
                break;
            char e = s[pos++];
            switch (e) {
              case '"': out += '"'; break;
              case '\\': out += '\\'; break;
              case '/': out += '/'; break;
              case 'b': out += '\b'; break;
              case 'f': out += '\f'; break;
              case 'n': out += '\n'; break;
              case 'r': out += '\r'; break;
              case 't': out += '\t'; break;
              case 'u': {
                unsigned cp = 0;
                if (!hex4(cp))
                    return false;
                // Characters above U+FFFF come as two escapes, each giving ten bits: D83D DE00 is
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (cp >= 0xD800 && cp < 0xDC00 && s.compare(pos, 2, "\\u") == 0) {
                    pos += 2;
                    unsigned lo = 0;
                    if (!hex4(lo))
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(out, cp);
                break;
              }
              default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    // Parses one value and leaves pos just after it, without skipping trailing blanks. The node
    // must be fresh, because members and items are appended to what it already holds.
    bool value(JsonValue &v, int depth)
    {
        // Bounds the recursion, so deeply nested input gives an error and does not exhaust the
        // stack.
        if (depth > 200)
            return fail("nesting too deep");
        skip_ws();
        if (pos >= s.size())
            return fail("unexpected end");
        char c = s[pos];
        if (c == '{') {
            v.kind = JsonValue::Object;
            pos++;
            skip_ws();
            // The empty object is handled only here, before the loop. After a comma a name is
            // required, so {"a":1,} fails.
            if (pos < s.size() && s[pos] == '}') {
                pos++;
                return true;
            }
            while (true) {
                skip_ws();
                if (pos >= s.size() || s[pos] != '"')
                    return fail("expected member name");
                std::string key;
                if (!string(key))
                    return false;
                skip_ws();
                if (pos >= s.size() || s[pos] != ':')
                    return fail("expected ':'");
                pos++;
                // The node is added first and parsed in place. The reference stays good because
                // the recursive call grows only the child's own lists. Repeated names are all
                // kept.
                v.members.emplace_back(key, JsonValue());
                if (!value(v.members.back().second, depth + 1))
                    return false;
                skip_ws();
                if (pos < s.size() && s[pos] == ',') {
                    pos++;
                    continue;
                }
                if (pos < s.size() && s[pos] == '}') {
                    pos++;
                    return true;
                }
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = JsonValue::Array;
            pos++;
            skip_ws();
            if (pos < s.size() && s[pos] == ']') {
                pos++;
                return true;
            }
            while (true) {
                // As with objects, a comma promises another element: in [1,] the nested call meets
                // "]" and fails with "unexpected character".
                v.items.emplace_back();
                if (!value(v.items.back(), depth + 1))
                    return false;
                skip_ws();
                if (pos < s.size() && s[pos] == ',') {
                    pos++;
                    continue;
                }
                if (pos < s.size() && s[pos] == ']') {
                    pos++;
                    return true;
                }
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = JsonValue::String;
            return string(v.str);
        }
        if (c == 't') {
            v.kind = JsonValue::Bool;
            v.b = true;
            return literal("true");
        }
        if (c == 'f') {
            // b is not set here; it keeps the value the fresh node came with.
            v.kind = JsonValue::Bool;
            return literal("false");
        }
        if (c == 'n') {
            v.kind = JsonValue::Null;
            return literal("null");
        }
        size_t start = pos;
        while (pos < s.size() && (std::isdigit((unsigned char)s[pos]) || s[pos] == '-' ||
                                  s[pos] == '+' || s[pos] == '.' || s[pos] == 'e' || s[pos] == 'E'))
            pos++;
        // An empty run means that the character can start no kind of value.
        if (pos == start)
            return fail("unexpected character");
        v.kind = JsonValue::Number;
        // The number's text is kept beside the double, which cannot hold every integer above 2^53
        // exactly.
        v.str = s.substr(start, pos - start);
        v.num = std::strtod(v.str.c_str(), nullptr);
        return true;
    }
};

}  // namespace

// Searches in order, so the first of several equal names wins. A missing name gives the static
// null node, which makes a["x"]["y"] work at any depth; use has() to tell missing from null.
const JsonValue &JsonValue::operator[](const std::string &key) const
{
    static const JsonValue null_value;
    for (const auto &m : members)
        if (m.first == key)
            return m.second;
    return null_value;
}

// True for a member whose value is null as well.
bool JsonValue::has(const std::string &key) const
{
    for (const auto &m : members)
        if (m.first == key)
            return true;
    return false;
}

// Replaces whatever out held. After a failure out may contain the part parsed so far, so callers
// must look at the return value; error is empty on success.
bool json_parse(const std::string &text, JsonValue &out, std::string &error)
{
    Parser p(text);
    out = JsonValue();
    bool ok = p.value(out, 0);
    if (ok) {
        // Blanks may follow the top-level value but nothing else: "{} x" fails at offset 3.
        p.skip_ws();
        if (p.pos != text.size())
            ok = p.fail("trailing text");
    }
    error = p.error;
    return ok;
}
