// The element document catalogue grouped for the page.

export interface ElementDocumentType {
  id: string;
  name: string;
  category: string;
}

export interface ElementGroup {
  category: string;
  types: Array<ElementDocumentType & { generatable: boolean }>;
}

// The types by category in the catalogue's order; a type is generatable
// when an element schema exists for it.
export function groupElementTypes(types: ElementDocumentType[], schemaIds: string[]): ElementGroup[] {
  const schemas = new Set(schemaIds);
  const groups = new Map<string, ElementGroup>();
  for (const t of types) {
    let g = groups.get(t.category);
    if (!g) {
      g = { category: t.category, types: [] };
      groups.set(t.category, g);
    }
    g.types.push({ ...t, generatable: schemas.has(t.id) });
  }
  return [...groups.values()];
}

// The types whose name or id holds the typed words.
export function filterElementTypes<T extends ElementDocumentType>(types: T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  if (q === '') return types;
  return types.filter((t) => t.name.toLowerCase().includes(q) || t.id.toLowerCase().includes(q));
}
