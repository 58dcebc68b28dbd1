// Every text the interface shows.
export const m = {
  appName: "Lumenarch",
  shell: {
    library: "素材库",
    settings: "设置",
  },
  settings: {
    title: "设置",
    none: "没有可设置的项目",
  },
  sidebar: {
    library: "素材库",
    all: "全部素材",
    folders: "文件夹",
    collections: "收藏集",
    smart: "智能文件夹",
    tags: "标签",
    colors: "颜色",
    newFolder: "新建文件夹",
    newSubfolder: "新建子文件夹",
    newCollection: "新建收藏集",
    newSmart: "新建智能文件夹",
    rename: "重命名",
    delete: "删除",
    noTags: "还没有标签",
    noColors: "导入图片后按颜色浏览",
    clearTags: "清除标签筛选",
    folderName: "文件夹名称",
    collectionName: "收藏集名称",
    confirmDeleteFolder: (name: string) => `删除文件夹「${name}」及其子文件夹？其中的素材会保留在素材库中。`,
    confirmDeleteCollection: (name: string) => `删除收藏集「${name}」？其中的素材会保留在素材库中。`,
  },
  colors: {
    red: "红", orange: "橙", yellow: "黄", green: "绿", cyan: "青", blue: "蓝",
    purple: "紫", pink: "粉", brown: "棕", gray: "灰", white: "白", black: "黑",
  } as Record<string, string>,
  top: {
    search: "搜索名称、标签、提示词…",
    clearSearch: "清除搜索",
    import: "导入文件",
    importFolder: "导入文件夹",
    size: "缩略图大小",
    sort: "排序",
    sortNewest: "最新在前",
    sortOldest: "最早在前",
    sortName: "按名称",
    count: (n: number) => `${n.toLocaleString("zh-CN")} 个素材`,
    selected: (n: number) => `已选 ${n.toLocaleString("zh-CN")} 个`,
  },
  grid: {
    loading: "正在载入…",
    emptyLibrary: "素材库还是空的",
    emptyLibraryHint: "把图片或文件夹拖到这里，或点击「导入文件」。",
    emptyView: "这里还没有素材",
    emptyViewHint: "从「全部素材」中把素材拖到这里。",
    noResults: (q: string) => `没有找到与「${q}」相关的素材`,
    noResultsHint: "换个关键词试试，或用 -词语 排除不想要的结果。",
    onlyExcluded: "搜索至少需要一个要找的词（-词语 只用于排除）",
    dropHere: "松开即可导入到素材库",
  },
  importing: {
    title: "导入素材",
    progress: (done: number, total: number) => `正在导入 ${done} / ${total}`,
    done: (ok: number) => `已导入 ${ok} 个素材`,
    failed: (n: number) => `${n} 个文件未能导入`,
    folderDone: (n: number) => `文件夹导入完成，共 ${n} 个素材`,
    close: "关闭",
    chooseFiles: "选择要导入的图片或视频",
    chooseFolder: "选择要导入的文件夹",
    filterName: "图片和视频",
  },
  inspector: {
    nothing: "选择一个素材查看详情",
    many: (n: number) => `已选择 ${n} 个素材`,
    name: "名称",
    size: "文件大小",
    dimensions: "尺寸",
    duration: "时长",
    format: "格式",
    created: "导入时间",
    source: "来源",
    colors: "主色",
    tags: "标签",
    addTag: "添加标签，回车确认",
    collections: "收藏集",
    caption: "反推描述",
    analyses: "分析记录",
    analysisKinds: { caption: "反推描述", annotation: "标注", generation_meta: "生成信息" } as Record<string, string>,
    reveal: "在文件夹中显示",
    open: "用系统应用打开",
    addTagsAll: "为所选素材添加标签",
    moveAll: "移动到文件夹",
    deleteAll: "删除所选素材",
  },
  menu: {
    preview: "预览",
    moveTo: "移动到文件夹",
    addToCollection: "加入收藏集",
    removeFromCollection: "从此收藏集移除",
    addToProject: "加入创作项目",
    copyPath: "复制文件路径",
    reveal: "在文件夹中显示",
    open: "用系统应用打开",
    rename: "重命名",
    delete: "删除…",
    none: "（无）",
  },
  del: {
    title: (n: number) => (n === 1 ? "删除这个素材？" : `删除这 ${n} 个素材？`),
    modeDelete: "彻底删除",
    modeDeleteHint: "从素材库中删除素材记录和库内保存的文件，无法撤销。",
    modeMoveOut: "移回原位置后删除",
    modeMoveOutHint: "把文件移回导入前的位置，再从素材库中删除记录；原位置已有文件或无法移回时素材会保留。",
    confirm: "删除",
    cancel: "取消",
    failedMoves: (names: string[]) => `以下素材未能移回原位置，已保留：${names.join("、")}`,
  },
  preview: {
    close: "关闭（Esc）",
    zoomHint: "滚轮缩放，拖动平移，双击还原",
  },
  smart: {
    title: "智能文件夹",
    name: "名称",
    kind: "条件",
    value: "值",
    kinds: { tag: "带有标签", ext: "文件格式", source: "来源为", generated: "AI 生成的", notGenerated: "非 AI 生成的" },
    empty: "请填写条件的值",
    spaces: "文件格式不能包含空格",
    save: "创建",
    cancel: "取消",
    preview: (q: string) => `条件：${q}`,
  },
  common: {
    ok: "确定",
    cancel: "取消",
    error: "出错了",
    dismiss: "知道了",
    bytes: (n: number) => formatBytes(n),
  },
};

function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(mm).padStart(2, "0")}:${ss}` : `${mm}:${ss}`;
}
