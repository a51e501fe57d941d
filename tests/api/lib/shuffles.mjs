// Random orders of a list, for requests that cross each other.

// `count` distinct random orders of `items` (texts).
export function shuffles(items, count) {
  const seen = new Set();
  while (seen.size < count) {
    const order = [...items];
    for (let i = order.length - 1; i > 0; i--) {
      const j = Math.floor(Math.random() * (i + 1));
      [order[i], order[j]] = [order[j], order[i]];
    }
    seen.add(order.join('\n'));
  }
  return [...seen].map((text) => text.split('\n'));
}
