// A small XML model for the requests the client writes and the replies it
// reads: elements with attributes (in their order), child elements and text.
// Every value is escaped when written; nothing is pasted into markup.

export interface XmlElement {
  name: string;
  attributes: Record<string, string>;
  children: XmlElement[];
  text: string; // the element's own text, its parts joined
}

export function element(name: string, attributes: Record<string, string | number | boolean | undefined> = {}, children: XmlElement[] = []): XmlElement {
  const kept: Record<string, string> = {};
  for (const [key, value] of Object.entries(attributes)) if (value !== undefined) kept[key] = String(value);
  return { name, attributes: kept, children, text: '' };
}

const NAME = /^[A-Za-z_:\u00C0-\uFFFF][-A-Za-z0-9_.:\u00B7\u00C0-\uFFFF]*$/;

function escapeText(value: string): string {
  return value.replace(/[&<>]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : '&gt;'));
}

// Tabs and line breaks as references, so that they keep their meaning.
const ATTRIBUTE_ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', '\t': '&#9;', '\n': '&#10;', '\r': '&#13;' };

function escapeAttribute(value: string): string {
  return value.replace(/[&<>"\t\n\r]/g, (c) => ATTRIBUTE_ESCAPES[c]);
}

// The element as XML text; fails on a name that XML does not allow.
export function writeXml(root: XmlElement): string {
  const parts: string[] = [];
  const stack: Array<{ node: XmlElement; next: number }> = [{ node: root, next: -1 }];
  while (stack.length) {
    const top = stack[stack.length - 1];
    const { node } = top;
    if (top.next === -1) {
      if (!NAME.test(node.name)) throw new Error(`"${node.name}" is not an XML name`);
      parts.push('<', node.name);
      for (const [key, value] of Object.entries(node.attributes)) {
        if (!NAME.test(key)) throw new Error(`"${key}" is not an XML attribute name`);
        parts.push(' ', key, '="', escapeAttribute(value), '"');
      }
      if (!node.children.length && !node.text) {
        parts.push('/>');
        stack.pop();
        continue;
      }
      parts.push('>', escapeText(node.text));
      top.next = 0;
    }
    if (top.next < node.children.length) {
      stack.push({ node: node.children[top.next++], next: -1 });
      continue;
    }
    parts.push('</', node.name, '>');
    stack.pop();
  }
  return parts.join('');
}

const NAMED_ENTITIES: Record<string, string> = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };

function decodeEntities(text: string, at: number): string {
  if (!text.includes('&')) return text;
  return text.replace(/&(#x[0-9A-Fa-f]+|#[0-9]+|[A-Za-z]+);?/g, (whole, body: string) => {
    if (body[0] !== '#') {
      if (!Object.hasOwn(NAMED_ENTITIES, body) || !whole.endsWith(';')) throw new Error(`unknown entity "${whole}" near character ${at}`);
      return NAMED_ENTITIES[body];
    }
    const code = body[1] === 'x' ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
    if (!whole.endsWith(';') || !(code > 0 && code <= 0x10ffff)) throw new Error(`bad character reference "${whole}" near character ${at}`);
    return String.fromCodePoint(code);
  });
}

const TAG = /<([^\s/>]+)((?:\s+[^\s=/>]+\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*(\/?)>/y;

// Parses a document (the declaration, comments and processing instructions
// are passed over) into its root element; fails with the place of the fault.
export function parseXml(text: string): XmlElement {
  const stack: XmlElement[] = [];
  let root: XmlElement | undefined;
  let i = 0;
  const fail = (what: string): never => {
    throw new Error(`bad XML in the reply: ${what} at character ${i}`);
  };
  while (i < text.length) {
    const lt = text.indexOf('<', i);
    const chunk = text.slice(i, lt < 0 ? text.length : lt);
    if (stack.length) stack[stack.length - 1].text += decodeEntities(chunk, i);
    else if (chunk.trim()) fail('text outside the root element');
    if (lt < 0) break;
    i = lt;
    if (text.startsWith('<?', i)) {
      const end = text.indexOf('?>', i);
      if (end < 0) fail('an unclosed processing instruction');
      i = end + 2;
    } else if (text.startsWith('<!--', i)) {
      const end = text.indexOf('-->', i);
      if (end < 0) fail('an unclosed comment');
      i = end + 3;
    } else if (text.startsWith('<![CDATA[', i)) {
      const end = text.indexOf(']]>', i);
      if (end < 0 || !stack.length) fail('a misplaced CDATA section');
      stack[stack.length - 1].text += text.slice(i + 9, end);
      i = end + 3;
    } else if (text.startsWith('</', i)) {
      const end = text.indexOf('>', i);
      const name = text.slice(i + 2, end).trim();
      const open = stack.pop();
      if (end < 0 || !open || open.name !== name) fail(`a closing tag "${name}" that closes nothing open`);
      i = end + 1;
    } else {
      TAG.lastIndex = i;
      const tag = TAG.exec(text);
      if (!tag) fail('a malformed tag');
      const node: XmlElement = { name: tag![1], attributes: {}, children: [], text: '' };
      for (const a of tag![2].matchAll(/([^\s=]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g)) node.attributes[a[1]] = decodeEntities(a[2] ?? a[3], i);
      if (stack.length) stack[stack.length - 1].children.push(node);
      else if (root) fail('a second root element');
      else root = node;
      if (!tag![3]) stack.push(node);
      i += tag![0].length;
    }
  }
  if (stack.length) throw new Error(`bad XML in the reply: "${stack[stack.length - 1].name}" is never closed`);
  if (!root) throw new Error('bad XML in the reply: no root element');
  return root;
}
