#!/usr/bin/python3
"""Differential test of the excerpt modifier's HTML reading.

Parses the same documents with html5lib (a reference implementation of the HTML standard's parsing
algorithm, Debian's python3-html5lib) and with our excerpt (through excerpt_tool), walks
html5lib's tree with the excerpt's rules and compares the two texts.

  excerpt_differential.py TOOL                 hand-written cases + 300 generated documents (ctest)
  excerpt_differential.py TOOL --fuzz SECONDS  random documents until the time is up; prints a
                                               summary and writes differing documents to --out
"""
import argparse
import json
import os
import random
import re
import subprocess
import sys
import time

import html5lib
from html5lib import constants as h5const
from html5lib import html5parser as h5parser

EXCLUDED = {"head", "style", "script", "iframe", "embed", "applet", "object", "svg", "img", "picture",
            "dialog", "template", "button", "form", "textarea", "input", "select", "option"}
INLINE = {"a", "abbr", "acronym", "b", "bdo", "big", "br", "button", "cite", "code", "em", "i",
          "label", "q", "small", "span", "strong", "strike", "sub", "sup", "time"}
SPACE = re.compile(r"[ \t\n\r\f\v]+")

TEXT_NODE, ELEMENT_NODE = 3, 1


def mend_html5lib():
    """Brings html5lib 1.1 back to the parsing algorithm where it departs from it in ways the
    generated documents reach (each found by the fuzzer, where the excerpt followed the algorithm):
     - in table, a start tag handled by the in-body rules with foster parenting ("anything else")
       loses the token those rules hand back for reprocessing ("<table><button><button>x": the
       second button is dropped);
     - the foster-parenting flag holds for the whole of that in-body step, but an implied end tag
       inside it ("<table><p><dd>x": the p closed for the dd) switches it off, and the new element
       lands in the table;
     - in table text, a DOCTYPE token is "anything else" and first flushes the pending characters
       ("<table> <!DOCTYPE html>x": the space stays in the table, only x is foster-parented);
     - in body, "any other end tag" closes only an HTML element of its name, never an SVG or
       MathML one ("<svg><title><p></title>x": x stays in the p);
     - MathML mi, mo, mn, ms, mtext, annotation-xml and SVG foreignObject, desc, title are
       special elements ("<optgroup><math><mi>x</optgroup>y": the end tag is ignored at the mi,
       y stays in it; "<li><svg><title><li>x": the new li goes in the title);
     - a line feed is dropped after a pre or listing start tag only when it is the very next token,
       not after a token that was ignored ("<listing><td>\nx": the line feed stays)."""
    html = h5const.namespaces["html"]
    # Those foreign special elements are exactly the foreign entries of html5lib's scope list.
    h5parser.specialElements = h5const.specialElements | frozenset(
        e for e in h5const.scopingElements if e[0] != html)
    phases = h5parser.getPhases(False)  # memoized: the classes every parser uses
    in_table, in_table_text, in_body = phases["inTable"], phases["inTableText"], phases["inBody"]

    def in_body_with_foster_parenting(process):
        def handler(self, token):
            self.parser.parseError("unexpected-token-implies-table-voodoo", {"name": token["name"]})
            was = self.tree.insertFromTable
            self.tree.insertFromTable = True
            try:
                return process(self.parser.phases["inBody"], token)
            finally:
                self.tree.insertFromTable = was
        return handler

    in_table.__dict__["startTagHandler"].default = in_body_with_foster_parenting(
        lambda body, token: body.processStartTag(token))
    in_table.__dict__["endTagHandler"].default = in_body_with_foster_parenting(
        lambda body, token: body.processEndTag(token))

    def table_text_doctype(self, token):
        self.flushCharacters()
        self.parser.phase = self.originalPhase
        return token
    in_table_text.processDoctype = table_text_doctype

    def body_end_tag_other(self, token):
        for node in self.tree.openElements[::-1]:
            if node.name == token["name"] and node.namespace == html:
                self.tree.generateImpliedEndTags(exclude=token["name"])
                if self.tree.openElements[-1] is not node:
                    self.parser.parseError("unexpected-end-tag", {"name": token["name"]})
                while self.tree.openElements.pop() is not node:
                    pass
                return
            if node.nameTuple in h5parser.specialElements:
                self.parser.parseError("unexpected-end-tag", {"name": token["name"]})
                return
    in_body.__dict__["endTagHandler"].default = body_end_tag_other

    def after_any_token(process):
        def handler(self, token):
            self.processSpaceCharacters = self.processSpaceCharactersNonPre
            return process(self, token)
        return handler
    for name in ("processStartTag", "processEndTag", "processComment"):
        setattr(in_body, name, after_any_token(getattr(in_body, name)))


mend_html5lib()


def reference_text(doc):
    tree = html5lib.parse(doc, treebuilder="dom")
    out = []

    def add_space():
        if not out or not out[-1].endswith(" "):
            out.append(" ")

    stack = [(c, False) for c in reversed(tree.childNodes)]
    while stack:
        node, closing = stack.pop()
        if closing:
            add_space()
            continue
        if node.nodeType == TEXT_NODE:
            if node.data:
                out.append(node.data)
            continue
        if node.nodeType != ELEMENT_NODE:
            continue
        name = node.tagName
        if name in EXCLUDED:
            continue
        if name not in INLINE:
            add_space()
            stack.append((node, True))
        stack.extend((c, False) for c in reversed(node.childNodes))
    return " ".join(w for w in SPACE.split("".join(out)) if w)


# Hand-written cases: the constructs where a parser that is not conformant goes wrong.
CASES = [
    ("form text stays inside the form", "<p>before</p><form><p>inside form</p></form><p>after</p>"),
    ("form in a table", "<table><form><tr><td>cell</td></tr></form></table><p>x</p>"),
    ("nested form ignored", "<form>one<form>two</form>three</form>four"),
    ("form closed by a div", "<div><form>in</div>out"),
    ("form in a paragraph", "<p>a<form>b</form>c</p>"),
    ("unclosed form", "<form><div>x</div>"),
    ("form end tag as raw text", "<xmp>a</form>b</xmp><form>c</form>d"),
    ("form end tag in a comment", "<table><!-- </form> -->x</table><form>y</form>z"),
    ("form with comments and text", "<form>a<!-- c -->b</FORM >c"),
    ("form end tag in an attribute", "<form><p title='</form>'>x</p>y</form>z"),
    ("form end tag inside textarea", "<form><textarea></form></textarea>t</form>u"),
    ("form inside a template", "<template><form>t</form></template>after"),
    ("stray table text", "<table>stray<tr><td>cell</td></tr>text2</table>"),
    ("stray text in tbody", "<table><tbody>a<tr>b<td>c</td></tr></tbody></table>"),
    ("table in a paragraph", "<p>para<table><tr><td>x</td></tr></table>end"),
    ("caption and colgroup", "<table><caption>cap</caption><colgroup><col></colgroup><tr><td>1</td></tr></table>"),
    ("table with stray formatting", "<table><b>bold<tr><td>c</td></tr></b></table>"),
    ("misnested b and i", "<b>1<i>2</b>3</i>4"),
    ("misnested b and p", "<b>1<p>2</b>3</p>"),
    ("adoption agency a", "<a href=x>1<div>2<a>3</a></div></a>"),
    ("nobr", "<nobr>a<nobr>b</nobr>c"),
    ("formatting reconstruction", "<p><b>x</p><p>y</p>"),
    ("template content", "<p>a</p><template><p>hidden</p></template><p>b</p>"),
    ("template in head", "<head><template>t</template></head><body>b</body>"),
    ("select with text", "<select>s1<option>o</option>s2</select>after"),
    ("select in table", "<table><tr><td><select><option>o</select>t</td></tr></table>"),
    ("select with a div", "<select><div>d</div><option>o</option></select>x"),
    ("noscript in body", "<noscript><p>no script</p></noscript><p>x</p>"),
    ("noscript in head", "<head><noscript><style>s</style>text</noscript></head><body>b"),
    ("unclosed title", "<title>Page title<p>body text"),
    ("title in body", "<body><title>t</title>x"),
    ("comments", "a<!-- comment -->b<!-->c<!--->d"),
    ("unterminated comment", "a<!-- never closed"),
    ("CDATA in HTML", "a<![CDATA[cdata]]>b"),
    ("CDATA in MathML", "<math><mi><![CDATA[x<y]]></mi></math>"),
    ("CDATA in svg", "<svg><![CDATA[in svg]]></svg>after"),
    # Text right after character data at a MathML or SVG integration point inside a table used to
    # abort the whole process (an assertion of the parser library).
    ("CDATA then text in a table", "<table><math><mi><![CDATA[cd]]>x"),
    ("CDATA then text in svg in a table", "<table><svg><desc><![CDATA[cd]]>x y</desc></svg></table>z"),
    ("CDATA then text, title", "<title>a<![CDATA[b]]>c</title><table><svg><foreignObject><![CDATA[d]]>e"),
    ("byte-order mark", "\ufeff<p>bom</p>"),
    ("meta charset", "<meta charset=\"iso-8859-1\"><p>caf\u00e9</p>"),
    ("meta http-equiv", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\"><p>\u00e9</p>"),
    ("entities", "<p>&amp; &lt; &copy &notit; &#x41; &#65; &#0; &#x110000;</p>"),
    ("null characters", "a\u0000b<p>c\u0000</p>"),
    ("crlf", "<p>a\r\nb\rc</p>"),
    ("script text", "<script>var x = '<p>';</script>after"),
    ("style text", "<style>p{}</style>after"),
    ("textarea", "<textarea><p>raw</p></textarea>after"),
    ("plaintext", "<plaintext><p>all text</p>"),
    ("xmp", "<xmp><b>x</b></xmp>"),
    ("iframe", "<iframe><p>x</p></iframe>after"),
    ("frameset", "<frameset><frame></frameset>text"),
    ("head content after body", "<body>a</body><head><title>t</title></head>b"),
    ("after html", "<html><body>a</body></html>b<p>c"),
    ("list items", "<ul><li>1<li>2</ul><ol><li>3</ol>"),
    ("definition list", "<dl><dt>t<dd>d<dt>t2</dl>"),
    ("headings", "<h1>a<h2>b</h1>c"),
    ("p closed by block", "<p>a<div>b</div>c"),
    ("button nesting", "<button>a<button>b</button>"),
    ("label and inline", "<label>l</label><span>s</span>t<em>e</em>"),
    ("br and words", "one<br>two<br/>three"),
    ("svg with title", "<svg><title>svg title</title><text>t</text></svg>after"),
    ("math text", "<math><mi>x</mi><mo>=</mo><mn>1</mn></math>"),
    ("foreignObject", "<svg><foreignObject><p>in foreign</p></foreignObject></svg>x"),
    ("mathml annotation", "<math><annotation-xml encoding=\"text/html\"><p>h</p></annotation-xml></math>"),
    ("dialog", "<dialog>d</dialog>x"),
    ("object embed", "<object><p>fallback</p></object><embed>x"),
    ("picture img", "<picture><source><img alt=a></picture>y"),
    ("uppercase tags", "<P>Upper<DIV>Case</DIV><FORM>f</FORM></P>"),
    ("unknown tags", "<custom-el>c</custom-el><foo>f</foo>"),
    ("attributes without quotes", "<p class=a title=b>t</p>"),
    ("doctype", "<!DOCTYPE html><p>x"),
    ("processing instruction", "<?xml version=\"1.0\"?><p>x"),
    ("bogus end tags", "</p>a</br>b</div>c"),
    ("whitespace only", " \t\n "),
    ("empty", ""),
    ("deep nesting", "<div>" * 300 + "deep" + "</div>" * 300),
    ("many formatting elements", "<b>" * 20 + "x" + "</b>" * 20),
    ("ruby", "<ruby>a<rt>b</rt><rp>(</rp></ruby>"),
    ("image tag", "<image>x"),
    ("isindex", "<isindex>y"),
    ("marquee and applet", "<marquee>m</marquee><applet>a</applet>z"),
    ("hr in select", "<select><option>a<hr><option>b</select>c"),
    ("optgroup", "<select><optgroup label=g><option>x</optgroup></select>y"),
    ("input in table", "<table><input type=hidden><tr><td>c</td></tr></table>"),
    ("text before html", "text<html><p>p</p>"),
    ("body attributes twice", "<body a=1>x<body b=2>y"),
    ("sarcasm", "<sarcasm>s</sarcasm>"),
    ("tab and form feed", "<p>a\tb\fc</p>"),
    ("non-ascii text", "<p>\u65e5\u672c\u8a9e \u00fcber \U0001F600</p>"),
    # Found by the fuzzer where html5lib departs from the algorithm (see mend_html5lib).
    ("second button in a table", "<table><button>a<button>b</button>c</table>d"),
    ("buttons in a reopened u in a table", "<table><u><td>x</td><colgroup><button><button><sub>y"),
    ("doctype in table text", "a<table> <!DOCTYPE html>b</table>c"),
    ("doctype after table text", "<table>a<!DOCTYPE html> </dt>b"),
    ("dd closes a p in front of a table", "<table><p>a<dd>b<col>c"),
    ("dt closes a dd in front of a table", "<table><dd>a<dt>b<col>c"),
    ("optgroup closes an option in front of a table", "<table><option>a<optgroup>b<colgroup>c"),
    ("title end tag inside svg title", "<svg><title><rt></title><u>x"),
    ("title end tag, html after it", "<svg><title><optgroup>a</title>b</head><hr>c"),
    ("mi end tag inside mathml mi", "<math><mi><a>a</mi>b"),
    # "</>" right before a tag: the parser matched SVG and MathML end tags by the text it left.
    ("empty end tag before svg", "</><svg></svg>x"),
    ("empty end tag before svg end", "<svg></></svg>x"),
    ("empty end tags before svg with text", "</></><svg>a</svg>b"),
    ("empty end tag before mathml td end", "<math><td><option></></td>x"),
    ("empty end tag before dialog", "</><dialog>d</dialog>x"),
    ("empty end tag in raw text", "<style></><svg></style>x"),
    ("empty end tag before text", "a</>< b>c"),
    # An end tag of an unknown name closed an element of another unknown name.
    ("unknown end tag ignored", "<x-a><option>w</x-b>x"),
    ("unknown end tag closes further down", "<x-a><option><x-b>w</x-a>x"),
    ("unknown end tag, unknown tag open", "<a<col>w</dialog>x"),
    ("unknown end tag across a table", "<x-a><table><x-b><option>w</x-a>x"),
    ("unknown end tags, one after another", "<t</li><option></dialog></dialog>b"),
    ("custom elements", "<my-card><my-title>T</my-title>body</my-card>"),
    # An end tag out of reach behind an SVG or MathML element where HTML content starts again.
    ("object end tag at an svg foreignObject", "<object><svg><foreignObject></object>x"),
    ("marquee end tag at a mathml mi", "<marquee><math><mi><object>a</marquee>b</object>c"),
    ("option end tag at an svg title", "<option><svg><TITLE></option>w"),
    ("html foreignObject end tag at an svg title", "<foreignObject><svg><title></foreignObject>x"),
    ("table end tag across an svg title", "<table><tr><td><svg><title>a</table>b"),
    ("empty end tag in plaintext", "<p><small><plaintext></><ul>"),
    ("optgroup end tag at a mathml mi", "<optgroup><math><mi>x</optgroup>y"),
    ("line feed after an ignored tag in listing", "<p><a><s><listing><td>\n<pre>x</a>b"),
]

TAGS = ["p", "div", "dialog", "span", "b", "i", "a", "form", "table", "tr", "td", "th", "tbody", "caption",
        "select", "option", "optgroup", "template", "noscript", "title", "head", "body", "html",
        "li", "ul", "h1", "em", "strong", "nobr", "button", "textarea", "script", "style", "svg",
        "math", "mi", "foreignObject", "iframe", "label", "br", "hr", "img", "input", "code",
        "object", "frameset", "plaintext", "xmp", "colgroup", "col", "dd", "dt", "ruby",
        "rt", "image", "meta", "pre", "listing", "center", "font", "s", "u", "small", "sub"]
TEXTS = ["x", "word", " ", "\n", "two words", "&amp;", "&lt;", "\u00e9", "&nbsp;", "a&b", "\u0000",
         "\r\n", "\ufeff", "\t"]
SPECIAL = ["<!-- c -->", "<!---->", "<![CDATA[cd]]>", "<!DOCTYPE html>", "<?pi?>", "</>", "<",
           "&", "<meta charset=utf-8>", "</br>", "<!-->"]


# Generated documents of the ctest run leave out two elements whose differences are known and not
# ours to mend (the --fuzz mode keeps them, and its report counts them):
#  - template: html5lib 1.1 has none of the algorithm's template rules: it does not treat a
#    template as a scope boundary, nor keep "</table>" and the like from closing it ("<p><template>
#    <p>x" puts the second p outside the template; the standard puts it inside), and a stray
#    "</template>" closes a column group ("a<table><col></template> x": the standard keeps the
#    space in the column group and foster-parents only x);
#  - dialog: gumbo 0.10.1 does not know dialog and parses it as an element of an unknown name,
#    not as the block element of the standard, whose end tag closes what is still open inside it
#    ("<dialog><div></dialog>t": t follows the dialog; gumbo leaves it in the div).
# A document counts as one of these when it has a start or end tag of the element.
KNOWN = {"template", "dialog"}


def known_kinds(doc):
    doc = doc.lower()
    return [k for k in sorted(KNOWN) if "<" + k in doc or "</" + k in doc]


def generate(rng, leave_out=()):
    parts = []
    tags = [t for t in TAGS if t not in leave_out]
    for _ in range(rng.randint(1, 30)):
        r = rng.random()
        tag = rng.choice(tags)
        if r < 0.35:
            parts.append("<%s>" % (tag if rng.random() < 0.9 else tag.upper()))
        elif r < 0.55:
            parts.append("</%s>" % tag)
        elif r < 0.9:
            parts.append(rng.choice(TEXTS))
        else:
            parts.append(rng.choice(SPECIAL))
    return "".join(parts)


class ToolFailed(Exception):
    pass


def run_tool(tool, docs):
    payload = "".join(json.dumps(d) + "\n" for d in docs)
    res = subprocess.run([tool], input=payload.encode(), capture_output=True)
    if res.returncode == 0:
        return [json.loads(line) for line in res.stdout.decode().splitlines()]
    # Narrow the batch down to one document that makes the tool fail, and report that one.
    if len(docs) > 1:
        half = len(docs) // 2
        run_tool(tool, docs[:half])
        run_tool(tool, docs[half:])
    raise ToolFailed("excerpt_tool failed (exit %d) on %r: %s" %
                     (res.returncode, docs[0] if len(docs) == 1 else docs,
                      res.stderr.decode(errors="replace")[-2000:]))


class ReferenceFailed(Exception):
    pass


def compare(tool, docs, skipped=None):
    """Differences as (name, doc, reference, excerpt). Documents that the reference itself fails on
    are counted in skipped (a list) when given, else they fail the run."""
    ours = run_tool(tool, [d for _, d in docs])
    if len(ours) != len(docs):
        raise SystemExit("excerpt_tool answered %d of %d documents" % (len(ours), len(docs)))
    diffs = []
    for (name, doc), got in zip(docs, ours):
        try:
            want = reference_text(doc)
        except Exception as e:  # html5lib's own faults
            if skipped is None:
                raise ReferenceFailed("%s: html5lib failed: %r" % (name, e))
            skipped.append((doc, repr(e)))
            continue
        if got != want:
            diffs.append((name, doc, want, got))
    return diffs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--fuzz", type=float, default=0)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--out", default=None)
    args = ap.parse_args()

    if not args.fuzz:
        rng = random.Random(13)
        docs = list(CASES) + [("generated %d" % i, generate(rng, KNOWN)) for i in range(300)]
        diffs = compare(args.tool, docs)
        for name, doc, want, got in diffs:
            print("DIFF %s\n  doc:       %r\n  reference: %r\n  excerpt:   %r" % (name, doc, want, got))
        print("%d passed, %d failed" % (len(docs) - len(diffs), len(diffs)))
        return 1 if diffs else 0

    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    start, total, found, skipped = time.time(), 0, [], []
    while time.time() - start < args.fuzz:
        batch = [("random", generate(rng)) for _ in range(500)]
        total += len(batch)
        found += compare(args.tool, batch, skipped)
    print("seed %d: %d documents in %.0f s, %d differences, %d the reference could not parse" %
          (seed, total, time.time() - start, len(found), len(skipped)))
    if args.out and found:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "diffs-%d.jsonl" % seed), "w") as f:
            for _, doc, want, got in found:
                f.write(json.dumps({"doc": doc, "reference": want, "excerpt": got}) + "\n")
    by_kind = {}
    for _, doc, _, _ in found:
        kinds = known_kinds(doc)
        by_kind[" and ".join(kinds) or "other"] = by_kind.get(" and ".join(kinds) or "other", 0) + 1
    for kind, n in sorted(by_kind.items()):
        print("  %d with %s" % (n, kind))
    for _, doc, want, got in [f for f in found if not known_kinds(f[1])][:20]:
        print("  doc %r\n    reference %r\n    excerpt   %r" % (doc, want, got))
    return 0


if __name__ == "__main__":
    sys.exit(main())
