#!/usr/bin/env node
// Writes core/base/testdata/url_corpus.json: URL inputs with the answers of
// Node's global URL, which the C++ parser's tests compare against. Run it once
// after changing the inputs below and commit the result; the tests never need
// Node themselves.
//
//   node scripts/gen-url-corpus.mjs
//
// Each input is a text, or [text, base] for a reference resolved against base.
// Host labels that break the bidi rule in ways Node's own IDNA lets through
// stay out of the corpus; the C++ tests cover them by hand.

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const base1 = 'http://example.com/a/b/c?q=1#f';
const base2 = 'https://user:pw@example.org:8443/dir/file.html?x=y';
const fileBase = 'file:///C:/Users/me/doc.txt';
const fileHostBase = 'file://server/share/dir/x';
const opaqueBase = 'about:blank';
const nonSpecialBase = 'foo://host/p/q/r';

const inputs = [
  // Schemes and their letter case.
  'http://example.com/', 'HTTP://EXAMPLE.COM/', 'HtTpS://ExAmPlE.CoM/Path', 'https://example.com',
  'ws://example.com/chat', 'WSS://Example.com/', 'ftp://ftp.example.com/pub/', 'Foo+Bar-1.x://host/',
  'a1://x', '1a://x', '+a://x', 'a b://x', 'http:', 'https:', 'http:/', 'http:/example.com/', 'http:example.com/',
  'http:\\\\example.com\\a', 'https:///example.com/', 'http://////example.com/',

  // Default and explicit ports.
  'http://example.com:80/', 'http://example.com:8080/', 'https://example.com:443/', 'https://example.com:444/',
  'ws://example.com:80/', 'ws://example.com:443/', 'wss://example.com:443/', 'wss://example.com:80/',
  'ftp://example.com:21/', 'ftp://example.com:2121/', 'foo://example.com:80/', 'file://example.com:80/',
  'http://example.com:0/', 'http://example.com:65535/', 'http://example.com:65536/', 'http://example.com:99999999999/',
  'http://example.com:00080/', 'http://example.com:/', 'http://example.com:8a/', 'http://example.com:-1/',
  'http://example.com: 80/', 'http://example.com:80:81/', 'http://[::1]:8080/', 'http://[::1]:80/',
  'https://example.com:443', 'http://example.com:8080?q', 'http://example.com:8080#f',
  'http://example.com:8080\\x', 'foo://example.com:8080\\x', 'foo://h:/', 'foo://:99/',

  // IPv4 in its many spellings.
  'http://127.0.0.1/', 'http://0x7f.1/', 'http://0300.0250.1.1/', 'http://1.2.3/', 'http://1.2/', 'http://1/',
  'http://4294967295/', 'http://4294967296/', 'http://0xffffffff/', 'http://0x100000000/', 'http://1.2.3.4./',
  'http://1.2.3.4../', 'http://1.2.3.4.5/', 'http://256.1.1.1/', 'http://1.256.1.1/', 'http://1.1.1.256/',
  'http://1.1.65535/', 'http://1.1.65536/', 'http://1.16777215/', 'http://1.16777216/', 'http://0x/',
  'http://0x.0x.0/', 'http://0X7F.0.0.1/', 'http://00000000000000000000000001/', 'http://09/', 'http://08.1/',
  'http://0xg/', 'http://1.2.3.09/', 'http://foo.09/', 'http://foo.0x1/', 'http://foo.1/', 'http://1.foo/',
  'http://1..2/', 'http://.1/', 'http://1.2.3.4.5.example/', 'http://999999999999999999999/',
  'http://0x7F.0x0.0x0.0x1/', 'http://%30x7f.1/', 'http://０x７ｆ.１/', 'http://127.1./', 'http://./', 'http://../',
  'foo://1.2.3/', 'foo://0x7f.1/',

  // IPv6.
  'http://[::]/', 'http://[::1]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:0:0:2:0:0:0:3]/',
  'http://[1:0:0:2:0:0:3:4]/', 'http://[0:0:1:0:0:1:0:0]/', 'http://[1::]/', 'http://[::ffff:1.2.3.4]/',
  'http://[::1.2.3.4]/', 'http://[0:0:0:0:0:ffff:1.2.3.4]/', 'http://[ABCD:EF01::]/', 'http://[0001:0002::0003]/',
  'http://[1:2:3:4:5:6:7::]/', 'http://[::2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://[1::2::3]/',
  'http://[:1]/', 'http://[1:]/', 'http://[::1/', 'http://[12345::]/', 'http://[g::]/', 'http://[::1.2.3]/',
  'http://[::1.2.3.4.5]/', 'http://[::1.2.3.256]/', 'http://[::01.2.3.4]/', 'http://[1:2:3:4:5:6:7:1.2.3.4]/',
  'http://[1:2:3:4:5:6:1.2.3.4]/', 'http://[::ffff:0x7f.1]/', 'http://[]/', 'http://[::1]x/', 'http://a[::1]/',
  'http://[::%31]/', 'foo://[::1]/', 'foo://[zz]/', 'http://[0:0:0:0:0:0:0:0]/', 'http://[::1:0:0:0]/',

  // International domain names.
  'http://bücher.de/', 'http://BÜCHER.de/', 'http://xn--bcher-kva.de/', 'http://XN--BCHER-KVA.DE/',
  'http://faß.de/', 'http://FASS.de/', 'http://日本.jp/', 'http://例え.テスト/', 'http://💩.la/', 'http://☃.net/',
  'http://ＥＸＡＭＰＬＥ．com/', 'http://example。com/', 'http://example｡com/', 'http://ⓔxample.com/', 'http://ℌ.com/',
  'http://a\u00ADb.com/', 'http://%C2%AD/', 'http://a\u200Db.com/', 'http://\u0915\u094D\u200D\u0937/',
  'http://\u05D0\u05D1.com/', 'http://\u05D0a/', 'http://\u0301x.com/', 'http://x\u0301.com/',
  'http://xn--/', 'http://xn--a/', 'http://xn--zca.de/', 'http://xn--ZCA.de/', 'http://xn--a.com./',
  'http://%F0%9F%92%A9.la/', 'http://%E2%98%83/', 'http://%FF/', 'http://a%C3/', 'http://%EF%BB%BFa/', 'http://\uFFFD/', 'http://%ef%bf%bd/', 'http://a\u2061b/',
  'http://-x-.com/', 'http://a--b.com/', 'http://ab--c.com/', 'http://a..b/', 'http://a.b./',
  'http://' + 'a'.repeat(64) + '.com/', 'http://' + 'ä'.repeat(70) + '.com/',
  'http://' + ('ä'.repeat(60) + '.').repeat(40) + 'de/', 'http://' + '\u3300'.repeat(30) + '/', 'http://\uFDFA/', 'http://ǅ.com/', 'http://Ω.com/',
  'http://ﬀ.com/', 'http://₁₂.com/', 'http://１２７.０.０.１/', 'foo://bücher.de/', 'foo://BÜCHER.de/',

  // Forbidden host and domain code points.
  'http://a b/', 'http://a#b/', 'http://a%b/', 'http://a%25b/', 'http://a%zz/', 'http://a%2/', 'http://a$b/',
  'http://a<b/', 'http://a>b/', 'http://a^b/', 'http://a|b/', 'http://a[b/', 'http://a]b/', 'http://a\u0000b/',
  'http://a\u001Fb/', 'http://a\u007Fb/', 'http://a%7Fb/', 'http://a%00b/', 'http://a%20b/', 'http://a%2Fb/',
  'http://a%3Ab/', 'http://a%40b/', 'http://a～b/', 'http://a＜b/', 'http://a％b/', 'http://a＃b/', 'http://a／b/',
  'http://a\uFE6Bb/', 'http://a﹖b/', 'http://a~b/', 'http://a`b/', 'http://a{b}/', 'http://a"b/', 'http://a\'b/',
  'http://a*b/', 'http://a,b;c=d!e&f(g)h+i/', 'http://a_b/', 'http://a\\b/', 'foo://a b/', 'foo://a%b/',
  'foo://a%zz/', 'foo://a<b/', 'foo://a^b/', 'foo://a|b/', 'foo://a$b/', 'foo://a\u007Fb/', 'foo://ä/',
  'foo://a\u0001b/', 'foo://a{b}/', 'foo://a"b/', 'foo://a`b/',

  // Backslashes, tabs, newlines, surrounding controls and spaces.
  'http:\\\\example.com\\a\\b', 'https:\\example.com/', 'http://example.com\\a\\..\\b', 'foo:\\\\host\\a',
  'foo://host\\a\\b', 'ht\ttp://exa\nmple.com/pa\rth', 'http://example.com/\ta\nb\rc', '  http://example.com/  ',
  '\u0000\u001F http://example.com/ \u0000\u001F', '\u0001http://example.com/\u007F', '\u00A0http://example.com/',
  'http://example.com/ ', 'http://example.com/ a b ', 'http://example.com/?a b#c d', 'h\ntt\tp\r://x/',

  // Credentials.
  'http://user:pass@example.com/', 'http://user@example.com/', 'http://:pass@example.com/', 'http://:@example.com/',
  'http://@example.com/', 'http://user:@example.com/', 'http://a:b:c@example.com/', 'http://a@b@example.com/',
  'http://@:a@b@c/', 'http://ü:ö@example.com/', 'http://a b:c d@example.com/', 'http://a%40b@example.com/',
  'http://a/b@example.com/', 'http://a?b@example.com/', 'http://a#b@example.com/', 'http://user:pass@/',
  'http://user:pass@:80/', 'http://@/', 'foo://user:pass@host/', 'foo://@host/', 'foo://@/', 'file://user@host/',
  'http://u;=[]^|:p{}@example.com/', 'https://user:pass@example.com:8443/x',

  // about:, data:, javascript:, mailto: and other schemes without authority.
  'about:blank', 'ABOUT:BLANK', 'About:Blank', 'about:blank#frag', 'about:blank?q', 'about:srcdoc', 'about:',
  'about:blank ', ' about:blank', 'about:/blank', 'about://blank', 'data:text/plain,hello',
  'data:text/html,<b>hi</b>', 'data:text/html,a b #x', 'data:,a\u0001b\u007Fc', 'DATA:image/png;base64,AAAA',
  'data:text/plain,ä€', 'javascript:alert(1)', 'JavaScript:void(0)', 'javascript:alert("a b")//x?y#z',
  'mailto:someone@example.com', 'mailto:a@b.c?subject=Hi there&body=é', 'tel:+1-555-0100', 'urn:isbn:0451450523',
  'sms:+15550100?body=hi', 'news:comp.lang', 'view-source:https://example.com/', 'chrome://settings/',
  'blob:https://example.com/550e8400', 'blob:https://example.com:443/x', 'blob:http://example.com:8080/x',
  'blob:file:///x', 'blob:ftp://example.com/x', 'blob:foo', 'blob:', 'localhost:8080', 'localhost:8080/path',
  'example.com:443', 'a:b', 'c:\\Windows\\file', 'C:/Windows/file', 'web+demo:/.//not-a-host/',
  'web+demo:/..//x', 'non-spec:/.//p', 'sc:\u0000\u0009x', 'sc: x ', 'sc:a  #b',

  // file: URLs, drive letters and hosts.
  'file:///', 'file://', 'file:', 'file:/', 'file:///C:/Windows/', 'file:///C|/Windows/', 'file:C:/x',
  'file:C|', 'file:/C|/x', 'file://C:/x', 'file://C|/x', 'file://localhost/C:/x', 'file://LOCALHOST/etc/hosts',
  'file://localhost', 'file://host/share/x', 'file://Host.Example/x', 'file://host/C|/x', 'file:///C:/../..',
  'file:///C:/a/../../b', 'file:///a/../../b', 'file:\\\\host\\share\\x', 'file:///c:/x', 'file:///C:',
  'file:///CC:/x', 'file:///1:/x', 'file://[::1]/x', 'file://1.2.3/x', 'file://bücher.de/x', 'file://a b/',
  'file:///x?q#f', 'FILE:///X', 'file:..', 'file:///./a/./b/.', 'file:///%2e%2e/x', 'file://loc%61lhost/x',

  // Non-special schemes with hosts and paths.
  'foo://host/path', 'FOO://HOST/PATH', 'foo://host', 'foo://', 'foo:///x', 'foo:////x', 'foo:/x', 'foo:x',
  'foo://host/a/../b', 'foo://host/a/./b/', 'foo:/a/../../b', 'foo:a/../b', 'ssh://git@host:22/repo.git',
  'git+ssh://host:2222/x', 'redis://:secret@127.0.0.1:6379/0', 'foo://h/?a\'b',

  // Dot segments.
  'http://example.com/a/./b/../c', 'http://example.com/a/b/..', 'http://example.com/a/b/.', 'http://example.com/..',
  'http://example.com/../../x', 'http://example.com/a/%2e/b', 'http://example.com/a/%2E%2E/b',
  'http://example.com/a/.%2e/b', 'http://example.com/a/%2e./b', 'http://example.com/a/..%2f/b',
  'http://example.com/a/...', 'http://example.com/a/b/..?q', 'http://example.com/a/b/.#f', 'http://example.com/.a',
  'http://example.com/a/..\\b', 'http://example.com//a//b//', 'http://example.com/a/b/%2e%2e',

  // Percent-encoding in paths, queries and fragments.
  'http://example.com/a b', 'http://example.com/ä', 'http://example.com/€?€#€', 'http://example.com/%',
  'http://example.com/%zz', 'http://example.com/%41', 'http://example.com/"<>`{}|^[]', 'http://example.com/?"<>`{}|^[]',
  'http://example.com/#"<>`{}|^[]', 'http://example.com/?\'', 'foo://host/?\'', 'http://example.com/#\'',
  'http://example.com/?a=1&b=2&c', 'http://example.com/?#', 'http://example.com/?', 'http://example.com/#',
  'http://example.com/??##', 'http://example.com/?q#f#g', 'http://example.com/\u0001\u007F', 'http://example.com/#\u0000',
  'http://example.com/?\u0000', 'http://example.com/😀?😀#😀', 'http://example.com/%F0%9F%98%80',
  'http://example.com/a?b?c', 'http://example.com/a;b=c,d', 'http://example.com/~user/', 'http://example.com/%2F',

  // Inputs that are not URLs.
  '', ' ', '\t', 'example.com', 'example.com/path', '//example.com/', '/path', '?q', '#f', '.', 'http',
  'http//example.com', ':', '://example.com', 'http://', 'https://', 'ws://', 'http://#', 'http://?',
  'http:// /', 'http://%/', 'http://[/', 'http://]/',

  // References resolved against a base.
  ['../x', base1], ['./x', base1], ['x', base1], ['', base1], ['?', base1], ['?q2', base1], ['#', base1],
  ['#f2', base1], ['//other.com/p', base1], ['//other.com', base1], ['/p', base1], ['/p?q#f', base1],
  ['../../../../x', base1], ['..', base1], ['.', base1], ['./', base1], ['%2e%2e/x', base1], ['\\x', base1],
  ['\\\\other.com\\x', base1], ['http:x', base1], ['http:/x', base1], ['http://other/x', base1],
  ['https:x', base1], ['ftp:x', base1], ['foo:x', base1], ['g;x=1/../y', base1], ['g?y/./x', base1],
  ['g#s/../x', base1], [' ../x ', base1], ['\t?\nq', base1], ['//', base1], ['///x', base1], ['//@h', base1],
  ['//u:p@h:81/x', base1], ['x', base2], ['/x', base2], ['?z', base2], ['#z', base2], ['//h2/x', base2],
  ['../../x', base2], ['https:rel', base2], ['http:rel', base2],
  ['#frag', opaqueBase], ['?q', opaqueBase], ['x', opaqueBase], ['', opaqueBase], ['about:srcdoc', opaqueBase],
  ['x', nonSpecialBase], ['../x', nonSpecialBase], ['/x', nonSpecialBase], ['//h/x', nonSpecialBase],
  ['?q', nonSpecialBase], ['\\x', nonSpecialBase], ['foo:x', nonSpecialBase], ['', nonSpecialBase],
  ['x', fileBase], ['../x', fileBase], ['../../../x', fileBase], ['/x', fileBase], ['/D:/x', fileBase],
  ['D:/x', fileBase], ['D|', fileBase], ['//host/x', fileBase], ['///y', fileBase], ['?q', fileBase],
  ['#f', fileBase], ['', fileBase], ['file:x', fileBase], ['file:/x', fileBase], ['x', fileHostBase],
  ['/x', fileHostBase], ['..', fileHostBase], ['C:', fileHostBase], ['file:?q', fileHostBase],
  ['x', 'http://example.com'], ['x', 'http://example.com/'], ['x', 'http://[::1]:8080/a/'],
];

const answers = inputs.map((entry) => {
  const [input, base] = Array.isArray(entry) ? entry : [entry, undefined];
  const record = base === undefined ? { input } : { input, base };
  let url;
  try {
    url = base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    return { ...record, failure: true };
  }
  return {
    ...record,
    href: url.href,
    origin: url.origin,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
  };
});

const seen = new Set();
for (const a of answers) {
  const key = JSON.stringify([a.input, a.base]);
  if (seen.has(key)) throw new Error(`duplicate input ${key}`);
  seen.add(key);
}

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'core', 'base', 'testdata', 'url_corpus.json');
// One case a line keeps the file readable and its diffs small.
const lines = answers.map((a) => '  ' + JSON.stringify(a)).join(',\n');
writeFileSync(out, `{"oracle": ${JSON.stringify(`Node ${process.version} URL`)},\n "cases": [\n${lines}\n]}\n`);
console.log(`${answers.length} cases written to ${out}`);
