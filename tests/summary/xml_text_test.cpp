/*
 * Checks ScanXmlText, which reports a text's root element name, the byte offset of the first
 * encoding problem and the byte offset of anything after the root element. A table of cases goes
 * through one loop that compares each scan with expected offsets, with npos meaning "nothing
 * found"; a second test pins the exact messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "summary/xml_text.hpp"

namespace kqz::summary {
namespace {

constexpr std::size_t npos = std::string::npos;

struct ScanCase {
    const char* name;
    std::string text;
    // Expected root name; empty when text precedes the root or the text is empty.
    std::string root;
    std::size_t encodingAt;  // npos: no encoding problem
    std::size_t outsideAt;   // npos: nothing outside the root
};

// The scan finds the end of the root element without a parser: markup that
// looks like an end or a start inside quotes, comments and CDATA must not
// move it.
TEST(ScanXmlText, FindsWhatLiesOutsideTheRootElement) {
    // Offsets are counted in bytes: in "bad UTF-8 byte", "<CFe>" takes 0–4 and 'p' 5, so 0xE3 sits
    // at 6; in "second document" the root ends at 11 and the newline is skipped, so the offset is
    // 12, where the next "<CFe>" starts.
    const std::vector<ScanCase> cases{
        {"one document", "<CFe><a>1</a></CFe>", "CFe", npos, npos},
        {"declaration, comments, instructions and blanks around the root",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- a -->\n<CFeCanc x=\"1\"/>\n<!-- <b> -->\n<?pi "
         "x?>\t\r\n",
         "CFeCanc", npos, npos},
        {"doctype with an internal subset", "<!DOCTYPE CFe [<!ENTITY e \"<x>\">]><CFe>&e;</CFe>", "CFe", npos,
         npos},
        {"'>' and '</' inside attribute values, comments and CDATA",
         "<CFe a=\"x>y\" b='</CFe>'><!-- </CFe> --><![CDATA[</CFe><x>]]><?p </CFe>?><c/></CFe>", "CFe", npos,
         npos},
        {"nested elements of the root's name", "<a><a><a/></a></a>", "a", npos, npos},
        {"second document", "<CFe></CFe>\n<CFe></CFe>", "CFe", npos, 12},
        {"second document with its declaration", "<CFe/>\n<?xml version=\"1.0\"?><CFe/>", "CFe", npos, 7},
        {"text after the root", "<CFe></CFe>fim", "CFe", npos, 11},
        {"a stray end tag after the root", "<CFe></CFe></CFe>", "CFe", npos, 11},
        {"NUL bytes after the root", std::string("<CFe/>\n\0\0", 9), "CFe", npos, 7},
        {"text before the root", "lixo<CFe/>", "", npos, 0},
        {"NUL inside the root", std::string("<CFe>\0</CFe>", 12), "CFe", 5, npos},
        {"bad UTF-8 byte", "<CFe>p\xE3o</CFe>", "CFe", 6, npos},
        {"bad byte after a long ASCII run", "<CFe>0123456789abcdef\x80</CFe>", "CFe", 21, npos},
        {"ISO-8859-1 declared: its bytes are valid",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><CFe>p\xE3o</CFe>", "CFe", npos, npos},
        {"unterminated root: left to the parser", "<CFe><a>", "CFe", npos, npos},
        {"empty text", "", "", npos, npos},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const XmlTextScan scan = ScanXmlText(c.text);
        EXPECT_EQ(scan.root, c.root);
        // Maps the optional result to npos so absent and present problems compare against one
        // column.
        EXPECT_EQ(scan.encodingProblem ? scan.encodingProblem->offset : npos, c.encodingAt);
        EXPECT_EQ(scan.outsideRoot ? scan.outsideRoot->offset : npos, c.outsideAt);
        if (scan.outsideRoot) {
            // The message must name the same offset as the field, so both come from one position.
            EXPECT_NE(scan.outsideRoot->message.find("no byte " + std::to_string(c.outsideAt)), npos)
                << scan.outsideRoot->message;
        }
    }
}

TEST(ScanXmlText, MessagesSayWhatWasFound) {
    EXPECT_EQ(ScanXmlText("<a/><a/>").outsideRoot->message,
              "XML mal formado: um segundo documento começa no byte 4");
    EXPECT_EQ(ScanXmlText("<a/>x").outsideRoot->message,
              "XML mal formado: texto após o elemento raiz no byte 4");
    EXPECT_EQ(ScanXmlText("<a>\xE3</a>").encodingProblem->message, "texto não está em UTF-8 (byte 3)");
    // The declaration and "<a>" fill bytes 0–47, so 0xE3 is at 48; unlike ISO-8859-1, this
    // declared encoding does not make the byte acceptable.
    EXPECT_EQ(
        ScanXmlText("<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\xE3</a>").encodingProblem->message,
        "texto não está em UTF-8 (byte 48); a codificação declarada \"windows-1252\" não é lida");
}

}  // namespace
}  // namespace kqz::summary
