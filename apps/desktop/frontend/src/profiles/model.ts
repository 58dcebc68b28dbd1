// Visual profiles as the back end answers them, and the editing of a
// draft's rules within the limits the back end checks.
import type { SourcePreview, VisualProfile, VisualProfileSummary, VisualRule } from "../bridge";

export const CATEGORIES = ["composition", "light", "palette", "mood", "material", "medium", "layout"] as const;
export const POLARITIES = ["must", "prefer", "avoid"] as const;
export type Category = (typeof CATEGORIES)[number];
export type Polarity = (typeof POLARITIES)[number];

export const MAX_RULES = 64;
export const MAX_VALUE = 200;
// A rule that still quotes an annotation of the source images; the user must
// review it before the profile can be confirmed.
export const REVIEW_MARKER = "待核对的原图标注：";
// The instruction under which a caption counts as a brand observation.
export const BRAND_OBSERVATION = "lumenarch:brand-visual-observation:v2";

// A rule the user adds has no id until the back end stores it.
export type Rule = Omit<VisualRule, "id"> & { id?: string };
export type ProfileSummary = VisualProfileSummary;
export type Profile = VisualProfile;
export type { SourcePreview };

// The profiles by source, each source's newest version first (the order
// the list comes in), the sources by name.
export function bySource(list: ProfileSummary[]): { folderId: string; name: string; versions: ProfileSummary[] }[] {
  const groups = new Map<string, ProfileSummary[]>();
  for (const p of list) {
    const g = groups.get(p.folderId);
    if (g) g.push(p);
    else groups.set(p.folderId, [p]);
  }
  return [...groups.entries()]
    .map(([folderId, versions]) => ({ folderId, name: versions[0].name, versions: [...versions].sort((a, b) => b.version - a.version) }))
    .sort((a, b) => a.name.localeCompare(b.name, "zh-CN"));
}

export function newRule(category: Category = "palette"): Rule {
  return { category, value: "", polarity: "prefer", confidence: 0, supportingAssetIds: [], opposingAssetIds: [], confirmedByUser: true };
}

// What the user changed makes the rule theirs.
export function editRule(rules: Rule[], i: number, patch: Partial<Rule>): Rule[] {
  return rules.map((r, j) => (j === i ? { ...r, ...patch, confirmedByUser: true } : r));
}

export const removeRule = (rules: Rule[], i: number) => rules.filter((_, j) => j !== i);

export const needsReview = (r: Rule) => r.value.startsWith(REVIEW_MARKER);

// The first problem of a rule list, as the back end would refuse it; null
// when it can be saved.
export function problem(rules: Rule[], m: { tooMany: string; badCategory(c: string): string; badPolarity(p: string): string; badValue: string }): { index: number; text: string } | null {
  if (rules.length > MAX_RULES) return { index: MAX_RULES, text: m.tooMany };
  for (let i = 0; i < rules.length; i++) {
    const r = rules[i];
    if (!(CATEGORIES as readonly string[]).includes(r.category)) return { index: i, text: m.badCategory(r.category) };
    if (!(POLARITIES as readonly string[]).includes(r.polarity)) return { index: i, text: m.badPolarity(r.polarity) };
    const n = [...r.value.trim()].length;
    if (n < 1 || n > MAX_VALUE) return { index: i, text: m.badValue };
  }
  return null;
}

// The rules as the draft command takes them: the back end makes new ids.
export function toEdits(rules: Rule[]) {
  return rules.map((r) => ({
    category: r.category,
    value: r.value.trim(),
    polarity: r.polarity,
    confidence: Number.isFinite(r.confidence) ? r.confidence : 0,
    supportingAssetIds: r.supportingAssetIds,
    opposingAssetIds: r.opposingAssetIds,
    confirmedByUser: r.confirmedByUser,
  }));
}

// The same rules in any order: the store keeps them sorted its own way.
export function sameRules(a: Rule[], b: Rule[]): boolean {
  const key = (rules: Rule[]) => toEdits(rules).map((r) => JSON.stringify(r)).sort().join("\n");
  return a.length === b.length && key(a) === key(b);
}

// The draft editor: the rules shown and the stored rules they started from.
// A newer stored answer replaces the shown rules only when they hold no edit
// of the user's; a save's answer becomes the base, and edits made while it
// was on its way stay.
export interface Editor {
  rules: Rule[] | null;
  base: Rule[] | null;
}

export type EditorAction =
  | { type: "stored"; rules: Rule[] }
  | { type: "saved"; sent: Rule[]; rules: Rule[] }
  | { type: "set"; rules: Rule[] };

export const emptyEditor: Editor = { rules: null, base: null };

export function editor(s: Editor, a: EditorAction): Editor {
  switch (a.type) {
    case "stored": {
      const keep = s.rules !== null && s.base !== null && !sameRules(s.rules, s.base);
      return { rules: keep ? s.rules : a.rules, base: a.rules };
    }
    case "saved":
      return { rules: s.rules && !sameRules(s.rules, a.sent) ? s.rules : a.rules, base: a.rules };
    case "set":
      return { ...s, rules: a.rules };
  }
}
