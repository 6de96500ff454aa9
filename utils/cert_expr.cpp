#include "utils/cert_expr.h"

#include <cstring>

#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/wildcard.h"

enum : int { NODE_AND = 0, NODE_OR = 1, NODE_NOT = 2, NODE_HOST = 3, NODE_PORT = 4 };

struct ExprNode {
    int type;
    ptrlen text;
    ExprNode **subexprs;  // and, or
    size_t nsubexprs, subexprsize;
    ExprNode *child;      // not
    char *pattern;        // host
    uint32_t lo, hi;      // port range
};

void exprnode_free(ExprNode *node)
{
    if (!node)
        return;
    switch (node->type) {
      case NODE_AND:
      case NODE_OR:
        for (size_t i = 0; i < node->nsubexprs; i++)
            exprnode_free(node->subexprs[i]);
        mem_free(node->subexprs);
        break;
      case NODE_NOT:
        exprnode_free(node->child);
        break;
      case NODE_HOST:
        mem_free(node->pattern);
        break;
      case NODE_PORT:
        break;
      default:
        consistency_stop("unhandled node type in exprnode_free");
    }
    mem_free(node);
}

namespace {

enum : int {
    TOK_LPAR = 0,
    TOK_RPAR = 1,
    TOK_AND = 2,
    TOK_OR = 3,
    TOK_NOT = 4,
    TOK_WORD = 5,
    TOK_END = 6,
    TOK_ERROR = 7,
};

const char *const operators[] = {"(", ")", "&&", "||", "!"};

ExprNode *node_new(int type, ptrlen text)
{
    ExprNode *n = mem_new_array<ExprNode>(1);
    *n = ExprNode{};
    n->type = type;
    n->text = text;
    return n;
}

ptrlen span(const char *start, const char *end)
{
    return ptrlen_make(start, static_cast<size_t>(end - start));
}
const char *span_end(ptrlen pl)
{
    return ptrlen_chars(pl) + pl.len;
}

bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c && std::strchr("*-./:?[]_", c));
}
bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

struct Parser {
    const char *p, *end;
    int tok;
    ptrlen toktext;
    char *err;
    ptrlen errloc;

    void error(const char *msg, ptrlen loc)
    {
        if (err)
            return;
        err = str_dup(msg);
        errloc = loc;
    }

    void advance()
    {
        while (p < end && is_space(*p))
            p++;
        if (p == end) {
            tok = TOK_END;
            toktext = span(p, p);
            return;
        }
        if (std::strchr("()!&|", *p)) {
            for (int i = 0; i < 5; i++) {
                size_t n = std::strlen(operators[i]);
                if (static_cast<size_t>(end - p) >= n && !std::memcmp(p, operators[i], n)) {
                    tok = TOK_LPAR + i;
                    toktext = span(p, p + n);
                    p += n;
                    return;
                }
            }
            tok = TOK_ERROR;
            toktext = span(p, p + 1);
            p++;
            error("unrecognised boolean operator", toktext);
            return;
        }
        if (is_word_char(*p)) {
            const char *start = p;
            while (p < end && is_word_char(*p))
                p++;
            tok = TOK_WORD;
            toktext = span(start, p);
            return;
        }
        tok = TOK_ERROR;
        toktext = span(p, p + 1);
        p++;
        error("unexpected character in expression", toktext);
    }

    // Decimal digits, saturating at 65536.
    static uint32_t read_number(const char **q, const char *qend)
    {
        VT_ASSERT(*q < qend && is_digit(**q));
        uint32_t n = 0;
        while (*q < qend && is_digit(**q)) {
            n = n * 10 + static_cast<uint32_t>(**q - '0');
            if (n > 65536)
                n = 65536;
            (*q)++;
        }
        return n;
    }

    ExprNode *parse_port(ptrlen word)
    {
        const char *q = ptrlen_chars(word) + 5, *qend = span_end(word);
        const char *range_start = q;
        if (q == qend || !is_digit(*q)) {
            error("unable to parse port number specification", word);
            return nullptr;
        }
        const char *n1_start = q;
        uint32_t lo = read_number(&q, qend);
        ptrlen n1 = span(n1_start, q);
        uint32_t hi = lo;
        ptrlen n2 = n1;
        if (q < qend) {
            if (*q != '-' || q + 1 == qend || !is_digit(q[1])) {
                error("unable to parse port number specification", word);
                return nullptr;
            }
            q++;
            const char *n2_start = q;
            hi = read_number(&q, qend);
            n2 = span(n2_start, q);
            if (q < qend) {
                error("unable to parse port number specification", word);
                return nullptr;
            }
        }
        if (lo > 65535) {
            error("port number too large", n1);
            return nullptr;
        }
        if (hi > 65535) {
            error("port number too large", n2);
            return nullptr;
        }
        if (hi < lo) {
            error("port number range is backwards", span(range_start, qend));
            return nullptr;
        }
        ExprNode *n = node_new(NODE_PORT, word);
        n->lo = lo;
        n->hi = hi;
        return n;
    }

    ExprNode *parse_unary()
    {
        if (tok == TOK_LPAR) {
            const char *start = ptrlen_chars(toktext);
            advance();
            ExprNode *n = parse_expr();
            if (!n)
                return nullptr;
            if (tok != TOK_RPAR) {
                error("expected ')' after parenthesised subexpression", n->text);
                exprnode_free(n);
                return nullptr;
            }
            n->text = span(start, span_end(toktext));
            advance();
            return n;
        }
        if (tok == TOK_NOT) {
            const char *start = ptrlen_chars(toktext);
            advance();
            ExprNode *child = parse_unary();
            if (!child)
                return nullptr;
            ExprNode *n = node_new(NODE_NOT, span(start, span_end(child->text)));
            n->child = child;
            return n;
        }
        if (tok == TOK_WORD) {
            ptrlen word = toktext;
            ExprNode *n = nullptr;
            if (!ptrlen_contains_any(word, ":/")) {
                n = node_new(NODE_HOST, word);
                n->pattern = ptrlen_to_str(word);
            } else if (ptrlen_has_prefix(word, ptrlen_of("port:"))) {
                n = parse_port(word);
                if (!n)
                    return nullptr;
            } else {
                error("expected a predicate or a parenthesised subexpression", word);
                return nullptr;
            }
            advance();
            return n;
        }
        error("expected a predicate or a parenthesised subexpression", toktext);
        return nullptr;
    }

    ExprNode *parse_expr()
    {
        ExprNode *first = parse_unary();
        if (!first)
            return nullptr;
        if (tok != TOK_AND && tok != TOK_OR)
            return first;
        int op = tok;
        ExprNode *n = node_new(op == TOK_AND ? NODE_AND : NODE_OR, first->text);
        mem_grow(n->subexprs, n->subexprsize, n->nsubexprs, 1);
        n->subexprs[n->nsubexprs++] = first;
        ExprNode *last = first;
        while (tok == op) {
            advance();
            ExprNode *sub = parse_unary();
            if (!sub) {
                exprnode_free(n);
                return nullptr;
            }
            mem_grow(n->subexprs, n->subexprsize, n->nsubexprs, 1);
            n->subexprs[n->nsubexprs++] = sub;
            last = sub;
        }
        if (tok == TOK_AND || tok == TOK_OR) {
            error("expected parentheses to disambiguate && and || on either side of expression",
                  last->text);
            exprnode_free(n);
            return nullptr;
        }
        n->text = span(ptrlen_chars(first->text), span_end(last->text));
        return n;
    }

    ExprNode *parse_whole()
    {
        advance();
        ExprNode *n = parse_expr();
        if (n && tok != TOK_END) {
            error("unexpected text at end of expression", span(ptrlen_chars(toktext), end));
        }
        if (err) {
            exprnode_free(n);
            return nullptr;
        }
        return n;
    }
};

ExprNode *parse(ptrlen expr, char **error_msg, ptrlen *error_loc)
{
    Parser ps{};
    ps.p = ptrlen_chars(expr);
    ps.end = ps.p + expr.len;
    ExprNode *n = ps.parse_whole();
    if (error_loc)
        *error_loc = ps.err ? ps.errloc : ptrlen_empty();
    if (error_msg)
        *error_msg = ps.err;
    else
        mem_free(ps.err);
    return n;
}

bool eval(ExprNode *n, const char *hostname, unsigned port)
{
    switch (n->type) {
      case NODE_AND:
        for (size_t i = 0; i < n->nsubexprs; i++)
            if (!eval(n->subexprs[i], hostname, port))
                return false;
        return true;
      case NODE_OR:
        for (size_t i = 0; i < n->nsubexprs; i++)
            if (eval(n->subexprs[i], hostname, port))
                return true;
        return false;
      case NODE_NOT:
        return !eval(n->child, hostname, port);
      case NODE_HOST:
        return wildcard_match_nocase(n->pattern, hostname) == 1;
      case NODE_PORT:
        return n->lo <= port && port <= n->hi;
      default:
        consistency_stop("unhandled node type in eval");
    }
}

}  // namespace

bool cert_expr_check(ptrlen expr, char **error_msg, ptrlen *error_loc)
{
    ExprNode *n = parse(expr, error_msg, error_loc);
    bool ok = n != nullptr;
    exprnode_free(n);
    return ok;
}

bool cert_expr_matches(ptrlen expr, const char *hostname, unsigned port)
{
    ExprNode *n = parse(expr, nullptr, nullptr);
    if (!n)
        return false;
    bool r = eval(n, hostname, port);
    exprnode_free(n);
    return r;
}
