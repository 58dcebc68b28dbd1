// An in-memory library behind a FakeHost: enough of the library commands
// for the screens' tests, with the back end's answer shapes.
import type { AssetRecord, Folder } from ".";
import { FakeHost } from "./fake";

export function asset(id: string, over: Partial<AssetRecord> = {}): AssetRecord {
  return {
    id, name: id, ext: "png", origin_path: null, store_path: `/lib/${id}.png`, thumb_path: `/lib/thumbs/${id}.jpg`,
    size: 1000, width: 640, height: 480, duration: 0, phash: null, colors: null, rating: null, source: "imported",
    source_url: null, folder_id: null, created_at: 0, file_mtime: null, generation_session_id: null, reference_count: 0,
    library_hidden: false, ...over,
  };
}

export class FakeLibrary {
  readonly host = new FakeHost();
  assets: AssetRecord[]; // newest first
  folders: Folder[] = [{ id: "root", name: "全部", parent_id: null, kind: "folder", smart_query: null }];
  tags = new Map<string, Set<string>>(); // tag name -> asset ids
  members = new Map<string, Set<string>>(); // collection id -> asset ids
  buckets = new Map<string, Set<string>>(); // colour bucket -> asset ids
  private next = 1;

  constructor(assets: AssetRecord[]) {
    this.assets = assets;
    const h = this.host;
    const page = (items: AssetRecord[], a: Record<string, unknown>) => {
      const offset = Math.max(0, Number(a.offset ?? 0));
      const limit = Number(a.limit ?? 500);
      return limit < 0 ? items.slice(offset) : items.slice(offset, offset + limit);
    };
    h.on("count_assets", () => this.assets.length);
    h.on("get_assets_by_ids", (a) => this.assets.filter((x) => (a.assetIds as string[]).includes(x.id)));
    h.on("list_assets", (a) => page(a.folderId ? this.assets.filter((x) => x.folder_id === a.folderId) : this.assets, a));
    h.on("list_library_view", (a) => {
      const f = (a.filter ?? {}) as Record<string, string | undefined>;
      let items = this.assets;
      if (f.search) items = this.search(f.search);
      else if (f.smart === "source:generated") items = this.assets.filter((x) => x.generation_session_id);
      else if (f.smart === "source:!generated") items = this.assets.filter((x) => !x.generation_session_id);
      else if (f.smart !== undefined) items = f.smart.startsWith("tag:") ? this.assets.filter((x) => this.tags.get(f.smart!.slice(4))?.has(x.id)) : this.assets;
      else if (f.collectionId) items = this.assets.filter((x) => this.members.get(f.collectionId!)?.has(x.id));
      else if (f.color) items = this.assets.filter((x) => this.buckets.get(f.color!)?.has(x.id) && (!f.folderId || x.folder_id === f.folderId));
      else if (f.folderId) items = this.assets.filter((x) => x.folder_id === f.folderId);
      if (a.offset === undefined && a.limit === undefined && a.sort === undefined && a.idsOnly === undefined)
        return { assets: items, memberships: [], total: this.assets.length };
      if (a.sort === "oldest") items = [...items].reverse();
      else if (a.sort === "name") items = [...items].sort((x, y) => x.name.localeCompare(y.name, "zh-CN", { numeric: true }));
      const part = page(items, { offset: a.offset, limit: a.limit ?? -1 });
      if (a.idsOnly) return { assets: [], memberships: [], total: this.assets.length, count: items.length, ids: part.map((x) => x.id) };
      return { assets: part, memberships: [], total: this.assets.length, count: items.length };
    });
    h.on("search_assets", (a) => {
      const hits = this.search(String(a.query));
      const limit = Number(a.limit ?? 500);
      return limit < 0 ? hits : hits.slice(0, limit);
    });
    h.on("list_folders", () => [...this.folders].sort((x, y) => (x.name < y.name ? -1 : 1)));
    h.on("list_collections", () => this.folders.filter((f) => f.kind === "collection"));
    h.on("create_folder", (a) => this.addFolder(String(a.name), (a.parentId as string) ?? null, "folder"));
    h.on("create_collection", (a) => this.addFolder(String(a.name), null, "collection"));
    h.on("create_smart_folder", (a) => this.addFolder(String(a.name), null, "smart", String(a.smartQuery)));
    h.on("move_assets_to_folder", (a) => {
      for (const id of a.assetIds as string[]) {
        const x = this.assets.find((y) => y.id === id);
        if (x) x.folder_id = String(a.folderId);
      }
      h.emit("library://assets-changed");
      return null;
    });
    h.on("list_tags", () =>
      [...this.tags].map(([name, ids]) => ({ id: `t-${name}`, name, count: ids.size })).sort((x, y) => y.count - x.count || (x.name < y.name ? -1 : 1)),
    );
    h.on("list_asset_tags", (a) => [...this.tags].filter(([, ids]) => ids.has(String(a.assetId))).map(([name]) => ({ name, source: "manual", origin: "manual" })));
    h.on("set_asset_tags", (a) => {
      if (a.source !== "manual" && a.source !== "auto") throw "无效标签来源";
      const id = String(a.assetId);
      for (const ids of this.tags.values()) ids.delete(id);
      for (const n of a.names as string[]) {
        if (!this.tags.has(n)) this.tags.set(n, new Set());
        this.tags.get(n)!.add(id);
      }
      h.emit("library://assets-changed");
      return null;
    });
    h.on("palette_overview", () => []);
    h.on("list_asset_collections", () => []);
    h.on("delete_asset_with_mode", (a) => {
      if (!["keep", "move_out", "delete"].includes(String(a.mode))) throw `未知删除模式: ${String(a.mode)}`;
      const before = this.assets.length;
      this.assets = this.assets.filter((x) => x.id !== a.id);
      h.emit("library://assets-changed");
      return { deleted_assets: before - this.assets.length, removed_members: 0, moved_files: 0, failed_moves: [] };
    });
  }

  private addFolder(name: string, parent: string | null, kind: string, smart: string | null = null): string {
    const id = `F${this.next++}`;
    this.folders.push({ id, name, parent_id: parent, kind, smart_query: smart });
    return id;
  }

  private search(q: string): AssetRecord[] {
    const words = q.split(/\s+/u).filter(Boolean);
    const req = words.filter((w) => !(w.length > 1 && w.startsWith("-"))).map((w) => w.toLowerCase());
    const exc = words.filter((w) => w.length > 1 && w.startsWith("-")).map((w) => w.slice(1).toLowerCase());
    if (!req.length) return [];
    return this.assets.filter((x) => {
      const n = x.name.toLowerCase();
      return req.every((w) => n.includes(w)) && !exc.some((w) => n.includes(w));
    });
  }
}
