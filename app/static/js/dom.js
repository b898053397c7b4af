// Builds an element from its properties and children: `class` and `text` set the class name and
// the text, data-* and aria-* become attributes, anything else is set as a property. Empty
// children (null, undefined) are left out, so optional parts can be written inline.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('data-') || key.startsWith('aria-')) node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) if (child !== null && child !== undefined) node.append(child);
  return node;
}

// The JSON body of an answer, or `fallback` when it has none (an error page, a dropped connection).
export async function readJson(response, fallback = null) {
  try {
    return await response.json();
  } catch {
    return fallback;
  }
}
