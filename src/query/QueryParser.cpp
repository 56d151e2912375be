// The query-string parser: "&&", "||", '!', parentheses and leaves (name, operator, value and
// modifiers, "InRange(...)", true/false) into a query tree. Input is decomposed first; depth and
// node limits bound the work; every failure frees what was built and returns NULL.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "query/QueryTree.h"
#include "common/icu/QueryUnicode.h"

namespace {

// Bytes scanned for a field name. A longer unquoted name leaves one of its own bytes where the
// operator should be, and leaf() fails.
constexpr size_t kNameScratch = 511;
// Bounds the loop in range(), which still accepts exactly two bounds.
constexpr size_t kMaxRangeTokens = 8;

// Unlike is_c_space, this does not skip '\r' or '\v'.
bool is_struct_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f'; }
// The cast matters: isspace is undefined for negative values, which bytes of non-ASCII UTF-8 text
// can be where char is signed.
bool is_c_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Space and parentheses are missing here because scan_token judges them by mode and nesting level.
bool is_unquoted_end(char c) {
    switch (c) {
        case '\t':
        case '\n':
        case '!':
        case '&':
        case ',':
        case '<':
        case '=':
        case '>':
        case '|':
            return true;
        default:
            return false;
    }
}

// Copies one escape sequence starting at a backslash; returns the bytes of text it used.
size_t copy_escape(const char *t, size_t i, size_t len, std::string &out) {
    if (i + 1 < len) {
        char n = t[i + 1];
        if (n == '"' || n == '\'') {
            out.push_back(n);
            return 2;
        }
        if (n == '\\') {
            out.append("\\\\");
            return 2;
        }
    }
    out.push_back('\\');
    return 1;
}

// One token of the query syntax into out (which it replaces); returns the bytes consumed.
size_t scan_token(const char *t, size_t len, bool name_mode, std::string &out) {
    out.clear();
    size_t i = 0;
    while (i < len && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n')) ++i;
    // A '$' token may carry arguments, so it is read in value mode even where a name is expected:
    // "$f(-1)" keeps its parentheses.
    if (i < len && t[i] == '$') name_mode = false;
    if (i < len && (t[i] == '"' || t[i] == '\'')) {
        // The other kind of quote is plain text inside. Without a closing quote the token runs to
        // len.
        char quote = t[i++];
        while (i < len && t[i] != quote) {
            if (t[i] == '\\')
                i += copy_escape(t, i, len, out);
            else
                out.push_back(t[i++]);
        }
        // In name mode the closing quote stays, so the caller finds no operator after it.
        if (i < len && !name_mode) ++i;
        return i;
    }
    bool dollar = i < len && t[i] == '$';
    int level = 0;
    while (i < len) {
        char c = t[i];
        if (c == '\0' || is_unquoted_end(c)) break;
        // A space ends the token except inside the parentheses of a '$' token.
        if (c == ' ' && !(dollar && level > 0)) break;
        if (c == '\\') {
            i += copy_escape(t, i, len, out);
            continue;
        }
        if (c == '(') {
            if (name_mode) break;
            ++level;
        } else if (c == ')') {
            // An unmatched ')' belongs to the surrounding group or range and is left for the
            // caller: in "(a==1)" the value is "1".
            if (level == 0) break;
            --level;
        }
        out.push_back(c);
        ++i;
    }
    return i;
}

// Zeroed, so children start out NULL. On failure the piece is not freed and still belongs to the
// caller.
query_node_t new_node(uint16_t type, query_piece *qp) {
    auto *n = static_cast<query_node_t>(calloc(1, sizeof(query_node)));
    if (!n) return nullptr;
    n->type = type;
    n->qp = qp;
    return n;
}

// Recursive descent over a borrowed text, which must outlive the parser. expression() splits on
// "||", and_term() on "&&", and factor() takes '!', groups and leaves, so "a==1 && b==2 || c==3"
// becomes OR(AND(a, b), c). Each level returns a tree its caller owns, or NULL after freeing its
// own part; the first NULL ends the whole parse.
class Parser {
public:
    explicit Parser(const std::string &text) : s_(text.c_str()), len_(text.size()) {}

    query_node_t parse() {
        query_node_t tree = expression();
        if (tree && ki::query::query_tree_count(tree) > kQueryMaxNodes) {
            db_free_query_node(tree);
            return nullptr;
        }
        return tree;
    }

private:
    // Reads past the end give '\0', so lookahead such as at(pos_ + 2) needs no length test.
    char at(size_t i) const { return i < len_ ? s_[i] : '\0'; }
    bool at_end() const { return pos_ >= len_; }
    void skip_struct() {
        while (pos_ < len_ && is_struct_space(s_[pos_])) ++pos_;
    }
    void skip_c() {
        while (pos_ < len_ && is_c_space(s_[pos_])) ++pos_;
    }
    // Called before a node is allocated, so a refusal leaves no new node to free. Exactly
    // kQueryMaxNodes nodes are allowed.
    bool count_node() { return ++nodes_ <= kQueryMaxNodes; }

    // Joins terms right to left: a op b op c gives op(a, op(b, c)).
    query_node_t chain(std::vector<query_node_t> &terms, uint16_t type) {
        query_node_t node = terms.back();
        terms.pop_back();
        while (!terms.empty()) {
            query_node_t parent = new_node(type, nullptr);
            if (!parent) {
                db_free_query_node(node);
                free_all(terms);
                return nullptr;
            }
            parent->lchild = terms.back();
            parent->rchild = node;
            // Popped once the parent holds it, so each term has one owner if a later allocation
            // fails.
            terms.pop_back();
            node = parent;
        }
        return node;
    }

    static void free_all(std::vector<query_node_t> &terms) {
        for (query_node_t t : terms) db_free_query_node(t);
        terms.clear();
    }

    // Serves both precedence levels. The operator must be doubled: "a==1 & b==2" fails as a whole.
    query_node_t binary(char op, uint16_t type, query_node_t (Parser::*operand)()) {
        std::vector<query_node_t> terms;
        query_node_t first = (this->*operand)();
        if (!first) return nullptr;
        terms.push_back(first);
        for (;;) {
            skip_struct();
            // Any other character is left for an outer level: and_term() stops at '|' for
            // expression(), and a group's expression() stops at ')' for factor().
            if (at(pos_) != op) break;
            if (at(pos_ + 1) != op || !count_node()) {
                free_all(terms);
                return nullptr;
            }
            pos_ += 2;
            query_node_t next = (this->*operand)();
            if (!next) {
                free_all(terms);
                return nullptr;
            }
            terms.push_back(next);
        }
        return chain(terms, type);
    }

    query_node_t expression() { return binary('|', kQueryNodeOr, &Parser::and_term); }
    query_node_t and_term() { return binary('&', kQueryNodeAnd, &Parser::factor); }

    query_node_t factor() {
        skip_struct();
        bool negated = false;
        if (at(pos_) == '!') {
            negated = true;
            ++pos_;
            skip_struct();
            // A double negation is refused, also with blanks between, as in "! !a==1".
            if (at(pos_) == '!') return nullptr;
        }
        if (at(pos_) == '(') {
            // Limits the recursion, and with it the stack. Error returns leave depth_ raised,
            // which does no harm because they end the parse.
            if (depth_ >= kQueryMaxDepth) return nullptr;
            ++depth_;
            ++pos_;
            query_node_t inner = expression();
            if (!inner) return nullptr;
            skip_struct();
            if (at(pos_) != ')') {
                db_free_query_node(inner);
                return nullptr;
            }
            ++pos_;
            --depth_;
            // The group is rewritten in place instead of being wrapped in a NOT node.
            if (negated) apply_demorgans_law(inner);
            return inner;
        }
        query_node_t leaf_node = leaf();
        // The '!' applies to the whole comparison, not to the name: "!size > 3" negates the
        // operator after the leaf is read. Constants have no operator and swap their type instead.
        if (leaf_node && negated) {
            if (leaf_node->type == kQueryNodeTrue)
                leaf_node->type = kQueryNodeFalse;
            else if (leaf_node->type == kQueryNodeFalse)
                leaf_node->type = kQueryNodeTrue;
            else if (leaf_node->qp)
                leaf_node->qp->op = query_negate_op(leaf_node->qp->op);
        }
        return leaf_node;
    }

    // Cuts limit down to what is left of the text, so a scan never runs past the end.
    size_t token(size_t limit, bool name_mode, std::string &out) {
        size_t avail = len_ - pos_;
        if (avail > limit) avail = limit;
        return scan_token(s_ + pos_, avail, name_mode, out);
    }

    query_node_t leaf() {
        skip_c();
        if (at_end()) return nullptr;
        std::string name;
        pos_ += token(kNameScratch, true, name);
        if (!name.empty() && name.back() == ')') name.pop_back();
        if (name.empty()) return nullptr;
        skip_c();
        // Constants are matched in any letter case before an operator is looked for, so these
        // words cannot serve as field names.
        if (strcasecmp(name.c_str(), "true") == 0 || strcasecmp(name.c_str(), "false") == 0) {
            if (!count_node()) return nullptr;
            query_node_t n =
                new_node(tolower(name[0]) == 't' ? kQueryNodeTrue : kQueryNodeFalse, nullptr);
            skip_struct();
            return n;
        }
        uint32_t op = kQueryOpNone;
        char c = at(pos_);
        if (c == '!') {
            if (at(pos_ + 1) != '=') return nullptr;
            op = kQueryOpNotEqual;
            pos_ += 2;
        } else if (c == '<') {
            op = at(pos_ + 1) == '=' ? kQueryOpLessEqual : kQueryOpLess;
            pos_ += op == kQueryOpLessEqual ? 2 : 1;
        } else if (c == '=') {
            // The longest form is tested first, or "===" would be read as "==" with a stray '='.
            // One and two signs mean the same operator.
            if (at(pos_ + 1) == '=' && at(pos_ + 2) == '=') {
                op = kQueryOpEqualAll;
                pos_ += 3;
            } else {
                op = kQueryOpEqual;
                pos_ += at(pos_ + 1) == '=' ? 2 : 1;
            }
        } else if (c == '>') {
            op = at(pos_ + 1) == '=' ? kQueryOpGreaterEqual : kQueryOpGreater;
            pos_ += op == kQueryOpGreaterEqual ? 2 : 1;
        } else if (c == '(' && name == "InRange") {
            ++pos_;
            return range();
        } else {
            return nullptr;
        }
        skip_c();
        // Text must follow the operator, but the value itself may be empty, as in a == "".
        if (at_end()) return nullptr;
        std::string value;
        pos_ += token(len_, false, value);

        uint32_t flags = 0;
        std::vector<uint32_t> numbers;
        // Modifiers sit directly behind the closing quote: a == "x"cd sets two flags. An unquoted
        // xcd is all value, since the letters belong to the token. Repeating a letter changes
        // nothing, except that each n(...) adds its numbers to the same list.
        for (bool more = true; more;) {
            switch (at(pos_)) {
                case 'c':
                    flags |= kQPCaseInsensitive;
                    break;
                case 'd':
                    flags |= kQPDiacriticInsensitive;
                    break;
                case 'r':
                    flags |= kQPRegex;
                    break;
                case 't':
                    flags |= kQPModT;
                    break;
                case 'w':
                    flags |= kQPWord;
                    break;
                case 'n':
                    flags |= kQPNumberList;
                    if (at(pos_ + 1) == '(') {
                        pos_ += 1;
                        if (!number_list(numbers)) return nullptr;
                        continue;  // number_list stopped after its ')'
                    }
                    break;
                default:
                    more = false;
                    continue;
            }
            ++pos_;
        }
        skip_struct();
        if (!count_node()) return nullptr;

        // Zeroed, so db_free_qp can take a half-filled piece when one of the allocations below
        // fails.
        auto *qp = static_cast<query_piece *>(calloc(1, sizeof(query_piece)));
        if (!qp) return nullptr;
        qp->field = strdup(name.c_str());
        qp->value = strdup(value.c_str());
        qp->op = op;
        qp->flags = flags;
        if (!numbers.empty()) {
            qp->num_list = static_cast<uint32_t *>(malloc(numbers.size() * sizeof(uint32_t)));
            if (qp->num_list) {
                memcpy(qp->num_list, numbers.data(), numbers.size() * sizeof(uint32_t));
                qp->num_count = static_cast<uint32_t>(numbers.size());
            }
        }
        query_node_t n = nullptr;
        // One test for every allocation above; new_node runs last, so on failure the piece has no
        // node and is freed here.
        if (!qp->field || !qp->value || (!numbers.empty() && !qp->num_list) ||
            !(n = new_node(kQueryNodeLeaf, qp))) {
            db_free_qp(qp);
            return nullptr;
        }
        return n;
    }

    // At the '(' after 'n': non-negative integers separated by commas, through the ')'.
    bool number_list(std::vector<uint32_t> &numbers) {
        ++pos_;
        numbers.reserve(4);
        for (;;) {
            skip_c();
            // strtoul would itself accept a sign and wrap "-1" to a huge number, so a digit is
            // required first. The test also refuses "n()" and "n(1,)".
            if (!isdigit(static_cast<unsigned char>(at(pos_)))) return false;
            char *end = nullptr;
            // Base 0 follows the C prefixes: "n(10, 0x10, 010)" gives 10, 16 and 8.
            unsigned long v = strtoul(s_ + pos_, &end, 0);
            if (!end || end == s_ + pos_) return false;
            numbers.push_back(static_cast<uint32_t>(v));
            pos_ = static_cast<size_t>(end - s_);
            skip_c();
            char c = at(pos_);
            if (c == ')') {
                ++pos_;
                return true;
            }
            if (c != ',') return false;
            ++pos_;
        }
    }

    // After "InRange(": attribute, then the bounds up to the closing ')'.
    query_node_t range() {
        skip_c();
        std::string field;
        pos_ += token(len_, true, field);
        if (field.empty()) return nullptr;
        std::vector<std::string> bounds;
        skip_c();
        bool closed = false;
        if (at(pos_) == ')') {
            ++pos_;
            closed = true;
        } else if (!at_end()) {
            ++pos_;  // the delimiter after the attribute
        }
        while (!closed && bounds.size() < kMaxRangeTokens) {
            skip_c();
            if (at_end()) break;
            // A ')' right after a delimiter ends the list without adding an empty bound.
            if (at(pos_) == ')') {
                ++pos_;
                break;
            }
            std::string bound;
            pos_ += token(len_, true, bound);
            bounds.push_back(std::move(bound));
            skip_c();
            if (at_end()) break;
            if (s_[pos_++] == ')') break;
        }
        // One bound or three fail here. The order of the two is not checked.
        if (bounds.size() != 2) return nullptr;
        skip_struct();
        if (!count_node()) return nullptr;

        auto *qp = static_cast<query_piece *>(calloc(1, sizeof(query_piece)));
        if (!qp) return nullptr;
        qp->field = strdup(field.c_str());
        qp->op = kQueryOpInRange;
        // Zeroed, so a failed strdup leaves a NULL entry that the test below finds. The bounds
        // stay text here, and qp->value stays NULL for a range.
        qp->value_list = static_cast<char **>(calloc(2, sizeof(char *)));
        if (qp->value_list) {
            qp->count = 2;
            qp->value_list[0] = strdup(bounds[0].c_str());
            qp->value_list[1] = strdup(bounds[1].c_str());
        }
        query_node_t n = nullptr;
        if (!qp->field || !qp->value_list || !qp->value_list[0] || !qp->value_list[1] ||
            !(n = new_node(kQueryNodeLeaf, qp))) {
            db_free_qp(qp);
            return nullptr;
        }
        return n;
    }

    // Borrowed from the string given to the constructor. It is NUL-terminated, which strtoul in
    // number_list() relies on.
    const char *s_;
    size_t len_;
    size_t pos_ = 0;
    uint32_t depth_ = 0;
    uint32_t nodes_ = 0;
};

}  // namespace

// out needs room for the token and its NUL; len + 1 bytes are enough, as escapes never grow the
// text. The result counts source bytes, not token bytes: for "ab" in quotes, outside name mode, it
// is 4 while out gets 2 characters and the NUL.
size_t ki::query::get_quoted_string(const char *t, size_t len, bool name_mode, char *out) {
    std::string token;
    size_t used = scan_token(t, len, name_mode, token);
    memcpy(out, token.c_str(), token.size() + 1);
    return used;
}

// NULL and empty queries give NULL, just like a failed parse. text must stay alive and unchanged
// until parse() returns, because the parser points into it; the tree holds its own copies of the
// strings.
query_node_t db_make_query_node(const char *query) {
    if (!query || !*query) return nullptr;
    std::string text;
    if (ki::query::decompose_utf8(query, strlen(query), text) != 0) return nullptr;
    Parser parser(text);
    return parser.parse();
}
