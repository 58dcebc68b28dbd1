// Generated from the command table by app::command_reference_typescript(); do not edit.
// Regenerate: LUMENARCH_UPDATE_DOCS=1 ctest --test-dir build -R CommandReference
/* eslint-disable */

export interface AgentTextRewrite {
  source: string;
}

export interface AppSettings {
  screenshot_shortcuts?: ScreenshotShortcuts | null;
  theme?: "light" | "dark" | null;
  auto_analyze_on_ingest?: boolean | null;
  auto_analyze_prompt?: string | null;
  library_root?: string | null;
  cloud_auto_understand?: boolean | null;
  board_shift_pick?: boolean | null;
  hide_project_assets?: boolean | null;
  canvas_show_asset_names?: boolean | null;
  generation_completion_popup?: boolean | null;
  generation_completion_sound?: boolean | null;
  samples_seeded?: boolean | null;
  dreamina_model_version?: string | null;
  vexo_image_classification_enabled?: boolean | null;
  vexo_api_key?: string | null;
  agent_mode_enabled?: boolean | null;
  agent_a_mode_enabled?: boolean | null;
  agent_b_mode_enabled?: boolean | null;
  agent_z_mode_enabled?: boolean | null;
  agent_g_mode_enabled?: boolean | null;
  agent_qv_mode_enabled?: boolean | null;
}

export interface CanvasGroup {
  id: string;
  projectId: string;
  name: string;
  role?: "base" | "style" | "composition" | "candidate" | "rejected" | null;
  x: number;
  y: number;
  width: number;
  height: number;
  zIndex: number;
  createdAt: number;
  updatedAt: number;
}

export interface CanvasNodeLayoutUpdate {
  x: number;
  y: number;
  width: number;
  height: number;
  zIndex: number;
  positionLocked: boolean;
}

export interface CanvasViewInput {
  projectId: string;
  panX: number;
  panY: number;
  zoom: number;
  sourcePanelWidth?: number | null;
  workspaceWidth?: number | null;
  activeNodeId?: string | null;
  focusedThreadId?: string | null;
  viewMode: "canvas" | "timeline";
  timelineScope: "focused" | "all";
}

export interface CaptionSection {
  title: string;
  body: string;
  id?: string | null;
}

export interface CloudAgentReferenceRequest {
  nodeId?: string | null;
  assetId: string;
  promptToken?: string | null;
}

export interface HtmlLayoutOptions {
  viewportWidth: number;
  viewportHeight: number;
  deviceScaleFactor: number;
  captureMode: string;
  sliceHeight?: number | null;
  overlap?: number | null;
  background: string;
}

export interface LibraryViewFilter {
  search?: string | null;
  smart?: string | null;
  folderId?: string | null;
  collectionId?: string | null;
  color?: string | null;
}

export interface NewCanvasEdge {
  id: string;
  projectId: string;
  threadId: string;
  fromNodeId: string;
  toNodeId: string;
  kind: "input" | "produced" | "continued" | "retry" | "branch" | "agent_step";
  ordinal: number;
}

export interface NewCanvasGroup {
  id: string;
  projectId: string;
  name: string;
  role?: "base" | "style" | "composition" | "candidate" | "rejected" | null;
  x: number;
  y: number;
  width: number;
  height: number;
  zIndex: number;
}

export interface NewCanvasNode {
  id: string;
  projectId: string;
  threadId?: string | null;
  kind: "asset" | "prompt" | "agent_group" | "note";
  assetId?: string | null;
  role?: "reference" | "output" | "intermediate" | "final" | null;
  payloadJson: string;
  x: number;
  y: number;
  width: number;
  height: number;
  zIndex: number;
  positionLocked: boolean;
}

export interface NewCreativeThread {
  id: string;
  projectId: string;
  title: string;
  origin: "direct" | "generation_backfill" | "agent_backfill" | "merged_legacy";
}

export interface PreferenceCapsule {
  schemaVersion: number;
  scope: PreferenceScope;
  preferred: Array<PreferenceFact>;
  avoid: Array<PreferenceFact>;
  workflow: Array<PreferenceFact>;
  generatedAt: string;
  expiresAt: string;
}

export interface PreferenceFact {
  category: string;
  value: string;
  confidence: number;
  evidenceCount: number;
  explicit: boolean;
}

export interface PreferenceScope {
  projectId?: string | null;
}

export interface ProjectCanvasMaterializeInput {
  projectId: string;
  name: string;
  workspacePath: string;
  workspaceKey: string;
  kind: string;
  titleSource: "default" | "first_prompt" | "manual";
  draftJson: string;
}

export interface RuleEdit {
  category: string;
  value: string;
  polarity: string;
  confidence?: number | null;
  supportingAssetIds?: Array<string> | null;
  opposingAssetIds?: Array<string> | null;
  confirmedByUser?: boolean | null;
}

export interface ScreenshotShortcuts {
  capture?: string | null;
  paste?: string | null;
}

export interface SourceBrowserBounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface VideoOptions {
  kind: string;
  model_version: string;
  duration: number;
  video_resolution: string;
}

export interface WorkflowGenerationRequest {
  id: string;
  prompt: string;
  images: Array<string>;
  ratio?: string | null;
}

export interface WorkflowSessionScope {
  projectId: string;
  nodeId: string;
}

// The arguments of every command the back end serves.
export interface CommandArgs {
  add_asset_to_collection: {
    assetId: string;
    collectionId: string;
  };
  add_assets_to_project: {
    projectId: string;
    assetIds: Array<string>;
  };
  agent_qv_chat: {
    text: string;
    images: Array<string>;
    imageNames?: Array<string> | null;
    visualProfileId?: string | null;
  };
  agent_qv_workflow_cancel: {
    requestId: string;
  };
  agent_qv_workflow_feedback: {
    requestId: string;
    revision: number;
    text: string;
    error?: string | null;
  };
  agent_qv_workflow_generation_job: {
    jobId: string;
    turnKey: string;
  };
  agent_qv_workflow_generation_request: {
    requestId: string;
  };
  agent_qv_workflow_generation_response: {
    requestId: string;
    generation: WorkflowGenerationRequest;
    response: unknown;
  };
  agent_qv_workflow_ingest_images: {
    requestId: string;
  };
  agent_qv_workflow_result: {
    requestId: string;
  };
  agent_qv_workflow_start: {
    requestId: string;
    instruction: string;
    source: string;
    purpose?: string | null;
    images?: Array<string> | null;
    sessionScope?: WorkflowSessionScope | null;
    imageProvider?: string | null;
    transport?: string | null;
    isolatedSession?: boolean | null;
  };
  agent_z_health: Record<string, never>;
  agent_z_send: {
    text: string;
    images: Array<string>;
    imageNames: Array<string>;
    engine?: string | null;
    visualProfileId?: string | null;
  };
  assemble_pack: {
    assetIds: Array<string>;
  };
  cancel_codex_create: {
    jobId: string;
  };
  cancel_codex_describe: {
    jobId?: string | null;
  };
  cancel_codex_setup: Record<string, never>;
  cancel_dreamina_setup: Record<string, never>;
  canvas_workflow_get: {
    projectId: string;
  };
  canvas_workflow_save: {
    projectId: string;
    revision: number;
    document: unknown;
  };
  capture_source_browser_image: {
    imageUrl: string;
    pageUrl: string;
    projectId?: string | null;
  };
  cloud_agent_answer_clarification: {
    runId: string;
    clarificationId: string;
    contextHash: string;
    answer: string;
  };
  cloud_agent_cancel: {
    runId: string;
  };
  cloud_agent_decide_approval: {
    runId: string;
    approvalId: string;
    approve: boolean;
  };
  cloud_agent_execute_local_task: {
    runId: string;
  };
  cloud_agent_feedback: {
    runId: string;
    feedbackAction: string;
    text?: string | null;
  };
  cloud_agent_get: {
    runId: string;
  };
  cloud_agent_ingest_artifacts: {
    runId: string;
  };
  cloud_agent_ingest_final: {
    runId: string;
    artifactId: string;
  };
  cloud_agent_latest: Record<string, never>;
  cloud_agent_list: Record<string, never>;
  cloud_agent_preview_artifact: {
    runId: string;
    artifactId: string;
  };
  cloud_agent_preview_final: {
    runId: string;
    artifactId: string;
  };
  cloud_agent_start: {
    intentPrompt: string;
    references: Array<CloudAgentReferenceRequest>;
    ratio?: string | null;
    projectId?: string | null;
    imageProvider?: string | null;
    preferenceCapsule?: PreferenceCapsule | null;
    visualProfileId?: string | null;
    skillId?: string | null;
    agentRuntime?: string | null;
    htmlOptions?: HtmlLayoutOptions | null;
    textRewrite?: AgentTextRewrite | null;
    threadId?: string | null;
    parentNodeId?: string | null;
    parentAssetId?: string | null;
  };
  cloud_auth_snapshot: Record<string, never>;
  cloud_logout: Record<string, never>;
  cloud_restore_session: Record<string, never>;
  cloud_start_email_login: {
    email: string;
  };
  cloud_start_wechat_login: Record<string, never>;
  codex_create_image: {
    prompt: string;
    promptRaw?: string | null;
    dimensionSources?: Array<string> | null;
    referenceImages: Array<string>;
    referenceNodeIds?: Array<string> | null;
    exactReferences?: boolean | null;
    media?: string | null;
    videoOptions?: VideoOptions | null;
    count?: number | null;
    transparent?: boolean | null;
    sessionId?: string | null;
    ratio?: string | null;
    provider?: string | null;
    projectId?: string | null;
    visualProfileId?: string | null;
    jobId: string;
    conversationId?: string | null;
    anchorSessionId?: string | null;
    threadId?: string | null;
    creativeSessionId?: string | null;
    turnKey?: string | null;
    parentNodeId?: string | null;
    parentAssetPath?: string | null;
    creativeRelation?: "continued" | "retry" | "branch" | null;
    retryAnchorNodeId?: string | null;
    internalAgent?: boolean | null;
  };
  codex_describe_asset: {
    assetId: string;
    instruction?: string | null;
    provider?: string | null;
    jobId?: string | null;
  };
  codex_generate_prompt_for_asset: {
    assetId: string;
    role: string;
  };
  codex_health: Record<string, never>;
  codex_install: Record<string, never>;
  codex_login: Record<string, never>;
  codex_logout: Record<string, never>;
  count_assets: {
    projectId?: string | null;
  };
  create_blank_project: {
    name: string;
  };
  create_collection: {
    name: string;
  };
  create_folder: {
    name: string;
    parentId?: string | null;
  };
  create_onboarding_project: {
    projectId: string;
  };
  create_preset: {
    name: string;
    body: string;
  };
  create_project: {
    workspacePath: string;
  };
  create_prompt: {
    title?: string | null;
    body: string;
    kind?: string | null;
  };
  create_smart_folder: {
    name: string;
    smartQuery: string;
  };
  db_health: Record<string, never>;
  delete_analysis: {
    id: string;
  };
  delete_asset: {
    id: string;
  };
  delete_asset_with_mode: {
    id: string;
    mode: string;
    projectId?: string | null;
  };
  delete_folder: {
    id: string;
  };
  delete_preset: {
    id: string;
  };
  delete_project: {
    projectId: string;
    mode: string;
    confirmation?: string | null;
  };
  delete_prompt: {
    id: string;
  };
  dismiss_gen_job: {
    jobId: string;
  };
  dreamina_check_login: {
    deviceCode: string;
  };
  dreamina_credit_balance: Record<string, never>;
  dreamina_health: {
    force?: boolean | null;
  };
  dreamina_install: Record<string, never>;
  dreamina_login: Record<string, never>;
  dreamina_login_headless: Record<string, never>;
  dreamina_logout: Record<string, never>;
  dreamina_task_credit: {
    submitId: string;
  };
  dreamina_video_models: {
    kind: string;
  };
  extension_folder_path: Record<string, never>;
  extension_status: Record<string, never>;
  external_files_browse: {
    path?: string | null;
    offset?: number | null;
  };
  external_files_copy: {
    assetId: string;
  };
  external_files_index: {
    path: string;
  };
  external_files_preview: {
    path: string;
  };
  external_files_references: {
    projectId: string;
  };
  external_files_update: {
    assetId: string;
    path: string;
    acceptChanges: boolean;
  };
  generation_history: {
    assetId: string;
    projectId?: string | null;
  };
  get_assets_by_ids: {
    assetIds: Array<string>;
  };
  get_prompted_asset: {
    assetId: string;
  };
  get_settings: Record<string, never>;
  hide_source_browser: Record<string, never>;
  import_files: {
    sources: Array<string>;
    projectId?: string | null;
  };
  import_folder: {
    path: string;
    projectId?: string | null;
  };
  import_image_bytes: {
    dataUrl: string;
    fileName?: string | null;
    projectId?: string | null;
    source: string;
  };
  jimeng_retrieve_orphan: {
    submitId: string;
    prompt: string;
    jobId?: string | null;
  };
  layer_cloud_request: {
    request: unknown;
  };
  layer_export: {
    assetId: string;
    document: unknown;
    dataUrl: string;
    projectId?: string | null;
    workflow?: boolean | null;
  };
  layer_export_ai: {
    path: string;
    document: unknown;
  };
  layer_export_font_names: {
    fonts: Array<string>;
  };
  layer_export_psd: {
    path: string;
    base64: string;
  };
  layer_fonts: Record<string, never>;
  layer_text_request: {
    request: unknown;
  };
  layer_workspace_asset_ids: Record<string, never>;
  layer_workspace_load: {
    assetId: string;
  };
  layer_workspace_save: {
    assetId: string;
    workspace: unknown;
  };
  library_root: Record<string, never>;
  link_prompt: {
    assetId: string;
    promptId: string;
    role: string;
  };
  list_analyses_by_asset: {
    assetId: string;
  };
  list_asset_collections: {
    assetId: string;
  };
  list_asset_tags: {
    assetId: string;
  };
  list_assets: {
    folderId?: string | null;
    projectId?: string | null;
    limit?: number | null;
    offset?: number | null;
  };
  list_assets_by_collection: {
    collectionId: string;
    projectId?: string | null;
    limit?: number | null;
    offset?: number | null;
  };
  list_assets_by_color: {
    folderId?: string | null;
    projectId?: string | null;
    bucket: string;
    limit?: number | null;
    offset?: number | null;
  };
  list_assets_smart: {
    query: string;
    projectId?: string | null;
    limit?: number | null;
    offset?: number | null;
  };
  list_captioned_asset_ids: {
    projectId?: string | null;
  };
  list_collections: Record<string, never>;
  list_folders: Record<string, never>;
  list_gen_jobs: Record<string, never>;
  list_generation_group: {
    assetId: string;
    projectId?: string | null;
  };
  list_generation_groups: {
    assetIds: Array<string>;
    projectId?: string | null;
  };
  list_library_view: {
    filter: LibraryViewFilter;
  };
  list_presets: Record<string, never>;
  list_projects: Record<string, never>;
  list_prompted_assets: {
    projectId?: string | null;
  };
  list_prompts_by_asset: {
    assetId: string;
  };
  list_tags: {
    source?: string | null;
    projectId?: string | null;
  };
  local_agent_compile_prompt: {
    input: unknown;
  };
  local_agent_find_asset_id: {
    storePath: string;
  };
  local_agent_health: Record<string, never>;
  local_agent_latest: {
    assetId: string;
  };
  local_agent_resume: {
    runId: string;
    approval?: boolean | null;
    toolResult?: unknown | null;
  };
  local_agent_start: {
    assetId: string;
    goal: string;
    projectId?: string | null;
    visualProfileId?: string | null;
  };
  local_classification_delete_labels: {
    tagIds: Array<string>;
  };
  local_classification_enable: {
    enabled: boolean;
  };
  local_classification_example: {
    tagId: string;
    assetIds: Array<string>;
    positive: boolean;
  };
  local_classification_labels: Record<string, never>;
  local_classification_save_label: {
    id?: string | null;
    name: string;
    description: string;
    enabled: boolean;
  };
  local_classification_start: {
    install: boolean;
    tagId?: string | null;
    pendingOnly: boolean;
  };
  local_classification_status: Record<string, never>;
  local_classification_stop: Record<string, never>;
  local_classification_vector_install: Record<string, never>;
  local_classification_vector_uninstall: Record<string, never>;
  migrate_library_root: {
    newRoot: string;
  };
  move_assets_to_folder: {
    assetIds: Array<string>;
    folderId: string;
  };
  navigate_source_browser: {
    url: string;
  };
  open_codex_session: {
    sessionId: string;
  };
  open_dreamina_login: Record<string, never>;
  open_path_with_system: {
    path: string;
  };
  open_source_browser: {
    url: string;
    bounds: SourceBrowserBounds;
  };
  openai_spike_generate_image: {
    prompt: string;
    referenceImages: Array<string>;
    n?: number | null;
    size?: string | null;
    quality?: string | null;
  };
  palette_overview: {
    projectId?: string | null;
  };
  ping: {
    name: string;
  };
  project_canvas_edge_create: {
    value: NewCanvasEdge;
  };
  project_canvas_edge_delete: {
    edgeId: string;
  };
  project_canvas_ensure: {
    projectId: string;
  };
  project_canvas_for_asset: {
    assetId: string;
  };
  project_canvas_for_node: {
    projectId: string;
    threadId: string;
    nodeId: string;
  };
  project_canvas_get: {
    projectId: string;
  };
  project_canvas_group_create: {
    value: NewCanvasGroup;
    nodeIds: Array<string>;
  };
  project_canvas_group_delete: {
    groupId: string;
  };
  project_canvas_group_set_items: {
    groupId: string;
    nodeIds: Array<string>;
  };
  project_canvas_group_update: {
    value: CanvasGroup;
  };
  project_canvas_materialize: {
    value: ProjectCanvasMaterializeInput;
    initialThreads: Array<NewCreativeThread>;
    initialNodes: Array<NewCanvasNode>;
    initialView?: CanvasViewInput | null;
  };
  project_canvas_node_create: {
    value: NewCanvasNode;
  };
  project_canvas_node_remove: {
    nodeId: string;
  };
  project_canvas_node_restore: {
    projectId: string;
    nodeId: string;
  };
  project_canvas_node_update: {
    nodeId: string;
    value: CanvasNodeLayoutUpdate;
  };
  project_canvas_note_update: {
    nodeId: string;
    payloadJson: string;
  };
  project_canvas_rename: {
    projectId: string;
    title: string;
  };
  project_canvas_title_from_first_prompt: {
    projectId: string;
    title: string;
  };
  project_canvas_touch: {
    projectId: string;
  };
  project_canvas_update_draft: {
    projectId: string;
    draftJson: string;
  };
  project_canvas_view_flush: {
    value: CanvasViewInput;
  };
  project_canvas_view_upsert: {
    value: CanvasViewInput;
  };
  project_delete_impact: {
    projectId: string;
  };
  project_thread_archive: {
    threadId: string;
  };
  project_thread_create: {
    value: NewCreativeThread;
  };
  project_thread_restore: {
    threadId: string;
  };
  read_image_data_url: {
    path: string;
  };
  recent_gen_sessions: {
    limit?: number | null;
  };
  reclassify_all: Record<string, never>;
  recompute_colors: Record<string, never>;
  recover_cloud_video: {
    jobId: string;
  };
  refresh_project: {
    projectId: string;
  };
  release_preset_pack: Record<string, never>;
  reload_source_browser: Record<string, never>;
  remove_asset_from_collection: {
    assetId: string;
    collectionId: string;
  };
  remove_assets_from_project: {
    projectId: string;
    assetIds: Array<string>;
  };
  rename_asset: {
    id: string;
    newName: string;
  };
  rename_folder: {
    id: string;
    name: string;
  };
  resize_source_browser: {
    bounds: SourceBrowserBounds;
    visible?: boolean | null;
    dimmed?: boolean | null;
  };
  restart_app: Record<string, never>;
  reveal_asset_folder: {
    id: string;
  };
  reveal_path_in_explorer: {
    path: string;
  };
  save_annotated_image: {
    dataUrl: string;
    fileName: string;
    projectId?: string | null;
    annotationJson: string;
  };
  save_annotation_temp: {
    dataUrl: string;
    fileName: string;
    annotationJson?: string | null;
  };
  screenshot_cancel: {
    session?: string | null;
  };
  screenshot_image: {
    session: string;
  };
  screenshot_output: {
    data: string;
    action: string;
    session?: string | null;
  };
  screenshot_paste: Record<string, never>;
  screenshot_record_shortcut: {
    recording: boolean;
  };
  screenshot_session: Record<string, never>;
  screenshot_set_shortcuts: {
    shortcuts: ScreenshotShortcuts;
  };
  screenshot_shortcut_status: Record<string, never>;
  screenshot_show: {
    session: string;
  };
  screenshot_start: Record<string, never>;
  search_assets: {
    query: string;
    projectId?: string | null;
    limit?: number | null;
  };
  set_active_project: {
    projectId?: string | null;
  };
  set_asset_tags: {
    assetId: string;
    names: Array<string>;
    source: string;
  };
  set_canvas_asset_library_visibility: {
    projectId: string;
    assetId: string;
    visible: boolean;
  };
  source_browser_back: Record<string, never>;
  source_browser_forward: Record<string, never>;
  unlink_prompt: {
    assetId: string;
    promptId: string;
  };
  update_caption_sections: {
    id: string;
    sections: Array<CaptionSection>;
  };
  update_preset: {
    id: string;
    name: string;
    body: string;
  };
  update_prompt: {
    id: string;
    title?: string | null;
    body: string;
  };
  update_settings: {
    settings: AppSettings;
  };
  video_poster: {
    sourcePath: string;
  };
  visual_profile_cloud_extract: {
    projectId?: string | null;
    folderId: string;
    expectedAssetIds?: Array<string> | null;
  };
  visual_profile_confirm: {
    profileId: string;
  };
  visual_profile_confirm_validation: {
    profileId: string;
    imagePath: string;
  };
  visual_profile_delete: {
    profileId: string;
  };
  visual_profile_discard_validation: {
    imagePath: string;
  };
  visual_profile_extract: {
    projectId?: string | null;
    folderId: string;
  };
  visual_profile_extract_inputs: {
    scopeKey: string;
    name: string;
    assetIds: Array<string>;
    requirements: string;
  };
  visual_profile_generate_validation: {
    profileId: string;
    theme: string;
  };
  visual_profile_get: {
    projectId?: string | null;
    profileId: string;
  };
  visual_profile_input_preview: {
    assetIds: Array<string>;
    requirements?: string | null;
  };
  visual_profile_list: {
    projectId?: string | null;
    folderId?: string | null;
  };
  visual_profile_preview: {
    projectId?: string | null;
    folderId: string;
  };
  visual_profile_update_draft: {
    profileId: string;
    rules: Array<RuleEdit>;
  };
  workflow_template_delete: {
    id: string;
    expectedRevision: number;
  };
  workflow_template_export: {
    id?: string | null;
    document?: unknown | null;
    path: string;
  };
  workflow_template_save: {
    document: unknown;
    expectedRevision: number;
  };
  workflow_templates_list: Record<string, never>;
}

export type CommandName = keyof CommandArgs;

// Commands that change the library, refused while it is being relocated.
export const WRITES_LIBRARY: ReadonlySet<CommandName> = new Set<CommandName>([
  "add_asset_to_collection",
  "add_assets_to_project",
  "agent_qv_workflow_ingest_images",
  "canvas_workflow_save",
  "capture_source_browser_image",
  "cloud_agent_execute_local_task",
  "cloud_agent_feedback",
  "cloud_agent_ingest_artifacts",
  "cloud_agent_ingest_final",
  "cloud_agent_start",
  "codex_create_image",
  "codex_describe_asset",
  "codex_generate_prompt_for_asset",
  "create_blank_project",
  "create_collection",
  "create_folder",
  "create_onboarding_project",
  "create_preset",
  "create_project",
  "create_prompt",
  "create_smart_folder",
  "delete_analysis",
  "delete_asset",
  "delete_asset_with_mode",
  "delete_folder",
  "delete_preset",
  "delete_project",
  "delete_prompt",
  "dismiss_gen_job",
  "import_files",
  "import_folder",
  "import_image_bytes",
  "jimeng_retrieve_orphan",
  "layer_export",
  "layer_workspace_save",
  "link_prompt",
  "local_agent_resume",
  "local_agent_start",
  "local_classification_delete_labels",
  "local_classification_enable",
  "local_classification_example",
  "local_classification_save_label",
  "move_assets_to_folder",
  "openai_spike_generate_image",
  "project_canvas_edge_create",
  "project_canvas_edge_delete",
  "project_canvas_ensure",
  "project_canvas_group_create",
  "project_canvas_group_delete",
  "project_canvas_group_set_items",
  "project_canvas_group_update",
  "project_canvas_materialize",
  "project_canvas_node_create",
  "project_canvas_node_remove",
  "project_canvas_node_restore",
  "project_canvas_node_update",
  "project_canvas_note_update",
  "project_canvas_rename",
  "project_canvas_title_from_first_prompt",
  "project_canvas_touch",
  "project_canvas_update_draft",
  "project_canvas_view_flush",
  "project_canvas_view_upsert",
  "project_thread_archive",
  "project_thread_create",
  "project_thread_restore",
  "recompute_colors",
  "recover_cloud_video",
  "refresh_project",
  "remove_asset_from_collection",
  "remove_assets_from_project",
  "rename_asset",
  "rename_folder",
  "save_annotated_image",
  "save_annotation_temp",
  "set_active_project",
  "set_asset_tags",
  "set_canvas_asset_library_visibility",
  "unlink_prompt",
  "update_caption_sections",
  "update_preset",
  "update_prompt",
  "video_poster",
  "visual_profile_cloud_extract",
  "visual_profile_confirm",
  "visual_profile_confirm_validation",
  "visual_profile_delete",
  "visual_profile_extract",
  "visual_profile_extract_inputs",
  "visual_profile_update_draft",
  "workflow_template_delete",
  "workflow_template_save",
]);
