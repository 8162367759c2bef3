/*
 * Checks the inline reader and the document writer against each other and against fixed results.
 * describe turns runs into a short notation for a table of typed and shown texts, and a second
 * test feeds generated marker soup to the reader and compares the letters. The document tests look
 * at fragments and their formats: one for a single write, the other for a writer that edits one
 * document step by step, with a fresh write of the same text as the expected result.
 */
#include "ui/app/panel/markdown.h"

#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <gtest/gtest.h>

namespace tavelin::panel {
namespace {

// Plain runs as their text; styled ones as {flags:text}, with e emphasis,
// s strong, x struck through, c code and l=address a link.
std::string describe(const std::vector<InlineRun>& runs)
{
    // The flags come in the fixed order e, s, x, c, l, and expected strings must use it:
    // "***both***" is {es:both}, not {se:both}. The link comes last because its address has no
    // fixed length.
    QString out;
    for (const InlineRun& run : runs) {
        QString flags;
        if (run.style.emphasis)
            flags += 'e';
        if (run.style.strong)
            flags += 's';
        if (run.style.strikethrough)
            flags += 'x';
        if (run.style.code)
            flags += 'c';
        if (run.style.link)
            flags += "l=" + run.style.link->toString();
        out += flags.isEmpty() ? run.text : "{" + flags + ":" + run.text + "}";
    }
    return out.toStdString();
}

TEST(MarkdownTest, InlineSyntaxIsReadAndEverythingElseStaysAsTyped)
{
    struct Case {
        const char* text;
        const char* shown;
    };
    // Rows without braces in the second column expect one plain style throughout. The javascript
    // row also checks balanced parentheses: if the address ended at the first ")", a stray ")"
    // would show after "run". In the row with nested brackets the inner link wins and the outer
    // brackets stay as typed, address included.
    const Case cases[] = {
        {"**strong** and *em* and _em_", "{s:strong} and {e:em} and {e:em}"},
        {"run `make test` now", "run {c:make test} now"},
        {"~~gone~~ and ~also~", "{x:gone} and {x:also}"},
        {"***both***", "{es:both}"},
        {"*em **strong** em*", "{e:em }{es:strong}{e: em}"},
        {"**a `b` c**", "{s:a }{sc:b}{s: c}"},
        // Block syntax stays text, markers and all.
        {"# Title\n- item\n> quote\n1. one", "# Title\n- item\n> quote\n1. one"},
        {"* not a list item", "* not a list item"},
        // Every space and line break stays.
        {"a\n\n\nb", "a\n\n\nb"},
        {"  two  spaces  \n\ttab", "  two  spaces  \n\ttab"},
        // What cannot be read stays plain.
        {"an **unclosed bold", "an **unclosed bold"},
        {"`unclosed code", "`unclosed code"},
        {"<b>x</b>", "<b>x</b>"},
        {"<img src=\"file:///tmp/x.png\">", "<img src=\"file:///tmp/x.png\">"},
        {"<img src=/tmp/x.png>", "<img src=/tmp/x.png>"},
        {"![alt](https://example.org/x.png)", "![alt](https://example.org/x.png)"},
        {"[no address] here", "[no address] here"},
        {"snake_case_name and 2 * 3 * 4", "snake_case_name and 2 * 3 * 4"},
        {"\\*not em\\* and \\`tick\\`", "*not em* and `tick`"},
        {"*a\n\nb*", "*a\n\nb*"},
        {"*across\none line break*", "{e:across\none line break}"},
        // Code spans: padding, backticks inside, markers inside are text.
        {"`` a ` b ``", "{c:a ` b}"},
        {"`**not strong**`", "{c:**not strong**}"},
        {"```js\nlet x;\n```", "{c:js\nlet x;\n}"},
        // Links: web and mail addresses only.
        {"see [the *site*](https://example.org/a?b=1 \"Title\") now",
         "see {l=https://example.org/a?b=1:the }{el=https://example.org/a?b=1:site} now"},
        {"<https://example.org/x>", "{l=https://example.org/x:https://example.org/x}"},
        {"[mail](mailto:a@example.org)", "{l=mailto:a@example.org:mail}"},
        {"[run](javascript:alert(1)) [file](file:///etc/passwd)", "run file"},
        {"<file:///etc/passwd>", "<file:///etc/passwd>"},
        {"[a [b](https://x.org/) c](https://y.org/)", "[a {l=https://x.org/:b} c](https://y.org/)"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Names the typed text when a row fails, since the loop shares one EXPECT line.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe(readInlineMarkdown(QString::fromUtf8(c.text))), c.shown);
    }
}

TEST(MarkdownTest, ReadingNeverLosesOrAddsTextOutsideMarkers)
{
    // Whatever the markers, the shown text is the typed text less the
    // markers that were read: nothing else goes missing.
    std::vector<QString> texts = {"**a*b***c",     "_*_*_",    "[[[]]]((()))", "``````", "~~~a~~~",
                                  "*_~`[]()<>!\\", "**\n\n**", "<http://",     "[x](<y)"};
    // And a few thousand made of markers, letters, spaces and line breaks,
    // from a fixed seed; without parentheses, so no address is read away.
    const QString alphabet = QStringLiteral("*_~`[]<>!\\ \nab:/");
    // The seed gives both the lengths and the characters, so a failing text comes up again in the
    // next run. The first length is 12345 % 40 = 25.
    std::uint32_t seed = 12345;
    for (int i = 0; i < 3000; ++i) {
        QString text;
        const int length = int(seed % 40);
        for (int j = 0; j < length; ++j) {
            // Unsigned arithmetic wraps at 32 bits by definition. The character is picked from the
            // upper bits because the low bits of such a generator repeat after short cycles.
            seed = seed * 1664525u + 1013904223u;
            text += alphabet[int((seed >> 16) % alphabet.size())];
        }
        // Needed for empty texts: with length 0 the inner loop does not touch the seed, and
        // without this step each text after the first empty one would be empty too.
        seed = seed * 1664525u + 1013904223u;
        texts.push_back(text);
    }
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        QString shown;
        for (const InlineRun& run : readInlineMarkdown(text))
            shown += run.text;
        // Compares letters and line breaks in their order. Other characters are left out on both
        // sides because they may rightly vanish: matched markers, the backslash of an escape, the
        // padding spaces of a code span.
        QString letters = text;
        letters.remove(QRegularExpression(QStringLiteral("[^A-Za-z\n]")));
        QString shownLetters = shown;
        shownLetters.remove(QRegularExpression(QStringLiteral("[^A-Za-z\n]")));
        EXPECT_EQ(shownLetters, letters);
    }
}

TEST(MarkdownTest, TheDocumentIsBuiltFromFormatsNeverFromMarkup)
{
    const QString text = QStringLiteral(
        "# Title\n\n\n**bold** `code` [link](https://example.org/) <img src=\"/usr/share/pixmaps/debian-logo.png\"> "
        "<b>x</b>");
    QTextDocument document;
    MarkdownLook look;
    look.codeFont.setFamily(QStringLiteral("monospace"));
    look.linkColor = QColor(0, 0, 255);
    writeInlineMarkdown(document, text, look);
    EXPECT_EQ(document.toPlainText(),
              QStringLiteral("# Title\n\n\nbold code link <img src=\"/usr/share/pixmaps/debian-logo.png\"> <b>x</b>"));
    // Three line breaks make four blocks, two of them empty.
    EXPECT_EQ(document.blockCount(), 4);

    // Keyed by the fragment's text, so of equal texts, such as the single spaces between the
    // styled words, the last one stays. The texts looked up below occur once each.
    std::map<QString, QTextCharFormat> formats;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            EXPECT_FALSE(fragment.charFormat().isImageFormat()) << fragment.text().toStdString();
            formats[fragment.text()] = fragment.charFormat();
        }
    }
    // The ASSERT has to come before the lookup: operator[] would add a default format for a
    // missing text and hide that the fragment is not there.
    ASSERT_TRUE(formats.count("bold"));
    EXPECT_EQ(formats["bold"].fontWeight(), QFont::Bold);
    ASSERT_TRUE(formats.count("code"));
    EXPECT_TRUE(formats["code"].fontFixedPitch());
    ASSERT_TRUE(formats.count("link"));
    EXPECT_TRUE(formats["link"].isAnchor());
    EXPECT_EQ(formats["link"].anchorHref(), QStringLiteral("https://example.org/"));
    // Goes through the formats the document holds, not just those met on the fragments above.
    for (const QTextFormat& format : document.allFormats())
        EXPECT_FALSE(format.isImageFormat());

    // Writing again replaces the content.
    writeInlineMarkdown(document, QStringLiteral("*new*"), look);
    EXPECT_EQ(document.toPlainText(), QStringLiteral("new"));
}

// Each fragment's text with the formats the reader sets.
std::vector<std::string> fragmentsOf(const QTextDocument& document)
{
    std::vector<std::string> fragments;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            fragments.push_back(it.fragment().text().toStdString() + "|" + std::to_string(format.fontWeight()) +
                                (format.fontItalic() ? "i" : "") + (format.fontStrikeOut() ? "x" : "") +
                                (format.fontFixedPitch() ? "c" : "") + format.anchorHref().toStdString());
        }
        fragments.push_back("\n");
    }
    return fragments;
}

TEST(MarkdownTest, AGrowingTextEditsTheDocumentToWhatAFreshWriteShows)
{
    // Each step as a reply grows chunk by chunk, with a closing marker that
    // changes text shown earlier, and a last step that is no growth at all.
    const char* steps[] = {
        "Hel",
        "Hello **wor",
        "Hello **world** and",
        "Hello **world** and `co",
        "Hello **world** and `code` x\n",
        "Hello **world** and `code` x\n\n# Title\r\n",
        "Hello **world** and `code` x\n\n# Title\r\nwith [a",
        "Hello **world** and `code` x\n\n# Title\r\nwith [a](https://example.org/) link",
        "Other *text*",
        "",
        "again",
    };
    MarkdownLook look;
    // A value other than the default of 0, so the check on each block shows that blocks made by
    // later edits still take the format set on the first write.
    look.lineSpacing = 2;
    QTextDocument grown;
    // Lives across the steps, so from the second one on it edits the document instead of clearing
    // it. writeInlineMarkdown below makes a new writer each time and so gives the full rewrite to
    // compare with.
    InlineMarkdownWriter writer;
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        writer.write(grown, QString::fromUtf8(step), look);
        QTextDocument fresh;
        writeInlineMarkdown(fresh, QString::fromUtf8(step), look);
        EXPECT_EQ(grown.toPlainText(), fresh.toPlainText());
        // Plain text alone would miss a wrong style, such as text that stays plain after its
        // closing marker has arrived.
        EXPECT_EQ(fragmentsOf(grown), fragmentsOf(fresh));
        for (QTextBlock block = grown.begin(); block.isValid(); block = block.next())
            EXPECT_EQ(block.blockFormat().lineHeight(), 2);
    }
}

}  // namespace
}  // namespace tavelin::panel
