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
  /** Adds an asset to a collection. */
  add_asset_to_collection: {
    assetId: string;
    collectionId: string;
  };
  /** Adds assets to a project and answers how many memberships were added. */
  add_assets_to_project: {
    projectId: string;
    assetIds: Array<string>;
  };
  /** Sends a chat message with images to the local agent (development builds only) and answers the delivery notice. */
  agent_qv_chat: {
    text: string;
    images: Array<string>;
    imageNames?: Array<string> | null;
    visualProfileId?: string | null;
  };
  /** Stops a running local agent workflow card and answers null once it has stopped. */
  agent_qv_workflow_cancel: {
    requestId: string;
  };
  /** Writes the page's check of a local agent workflow card's draft revision (valid, or its error) for the card to read, after checking the draft is still that revision, and answers the text's SHA-256 digest. */
  agent_qv_workflow_feedback: {
    requestId: string;
    revision: number;
    text: string;
    error?: string | null;
  };
  /** Answers the state of the generation job a local agent workflow card started (`status`, `images`, `error`), or null when there is none. */
  agent_qv_workflow_generation_job: {
    jobId: string;
    turnKey: string;
  };
  /** Answers the generation a local agent workflow card is waiting for (`id`, `prompt`, `images`, `ratio`), or null when it waits for none. */
  agent_qv_workflow_generation_request: {
    requestId: string;
  };
  /** Hands the page's answer to a local agent workflow card's generation request back to the card. */
  agent_qv_workflow_generation_response: {
    requestId: string;
    generation: WorkflowGenerationRequest;
    response: unknown;
  };
  /** Stores the result images of a finished local agent workflow card in the library and answers their assets. */
  agent_qv_workflow_ingest_images: {
    requestId: string;
  };
  /** Answers the result document of a local agent workflow card as the agent wrote it (free JSON), an error object when its run was interrupted or failed, or null while it runs. */
  agent_qv_workflow_result: {
    requestId: string;
  };
  /** Starts a local agent workflow card with the instruction and images (development builds only) and answers the delivery notice. */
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
  /** Refuses: this agent runs only on another platform. */
  agent_z_health: Record<string, never>;
  /** Checks the visual profile when one is given, then refuses: this agent runs only on another platform. */
  agent_z_send: {
    text: string;
    images: Array<string>;
    imageNames: Array<string>;
    engine?: string | null;
    visualProfileId?: string | null;
  };
  /** Gathers the prompts linked to the given assets into one prompt pack. */
  assemble_pack: {
    assetIds: Array<string>;
  };
  /** Stops a running generation job and marks its canvas card cancelled; a job not running is left as it is. */
  cancel_codex_create: {
    jobId: string;
  };
  /** Cancels a running image description (the given job, or the one without a job id). */
  cancel_codex_describe: {
    jobId?: string | null;
  };
  /** Cancels a running Codex installation or sign-in. */
  cancel_codex_setup: Record<string, never>;
  /** Cancels a running image-tool installation or sign-in. */
  cancel_dreamina_setup: Record<string, never>;
  /** Reads a project's workflow document with its revision (revision 0 and an empty graph when none is stored). */
  canvas_workflow_get: {
    projectId: string;
  };
  /** Stores a project's workflow document when the given revision is the stored one, and answers the new revision. */
  canvas_workflow_save: {
    projectId: string;
    revision: number;
    document: unknown;
  };
  /** Downloads an image dragged from the source browser into the library (main window only), linked to a project when one is given. */
  capture_source_browser_image: {
    imageUrl: string;
    pageUrl: string;
    projectId?: string | null;
  };
  /** Sends the user's answer to a cloud agent run's question, then answers the run as refreshed from the cloud. */
  cloud_agent_answer_clarification: {
    runId: string;
    clarificationId: string;
    contextHash: string;
    answer: string;
  };
  /** Asks the cloud to cancel an agent run, then answers the run as refreshed from the cloud. */
  cloud_agent_cancel: {
    runId: string;
  };
  /** Approves or rejects a cloud agent run's plan, then answers the run as refreshed from the cloud. */
  cloud_agent_decide_approval: {
    runId: string;
    approvalId: string;
    approve: boolean;
  };
  /** Carries out the local generation step a cloud agent run waits for (inputs gathered, the result made here and sent back), then answers the run as refreshed. */
  cloud_agent_execute_local_task: {
    runId: string;
  };
  /** Sends the user's verdict on a cloud agent run's result (accept or retry, with a remark), then answers the run as refreshed and marked. */
  cloud_agent_feedback: {
    runId: string;
    feedbackAction: string;
    text?: string | null;
  };
  /** Refreshes a cloud agent run from the cloud and answers it. */
  cloud_agent_get: {
    runId: string;
  };
  /** Downloads a cloud agent run's image artifacts into the library (once) and answers their assets. */
  cloud_agent_ingest_artifacts: {
    runId: string;
  };
  /** Downloads the chosen final artifact of a cloud agent run into the library (once) and answers its asset. */
  cloud_agent_ingest_final: {
    runId: string;
    artifactId: string;
  };
  /** Answers the newest stored cloud agent run, or null when there is none. */
  cloud_agent_latest: Record<string, never>;
  /** Lists the stored cloud agent runs, newest first (at most 100). */
  cloud_agent_list: Record<string, never>;
  /** Downloads an artifact of a cloud agent run for a preview, without storing it. */
  cloud_agent_preview_artifact: {
    runId: string;
    artifactId: string;
  };
  /** Downloads the final artifact of a cloud agent run for a preview, without storing it. */
  cloud_agent_preview_final: {
    runId: string;
    artifactId: string;
  };
  /** Creates a cloud agent run from the intent, references and options (on a canvas thread when one is given) and answers it. */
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
  /** Answers the cloud account state: whether the service is configured and who is signed in. */
  cloud_auth_snapshot: Record<string, never>;
  /** Signs out of the cloud account (the stored session is removed) and answers the account state. */
  cloud_logout: Record<string, never>;
  /** Restores the cloud session from the stored refresh token and answers the account state. */
  cloud_restore_session: Record<string, never>;
  /** Asks the cloud to send a sign-in link to an e-mail address; the link comes back through the sign-in callback. */
  cloud_start_email_login: {
    email: string;
  };
  /** Starts a WeChat sign-in and answers the address of its QR-code page; the result comes back through the sign-in callback. */
  cloud_start_wechat_login: Record<string, never>;
  /** Runs an image or video generation with the chosen provider (on a canvas turn when one is given), reporting its progress as events, and answers the job id once the results are filed. */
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
  /** Describes an image asset with the chosen provider, stores the caption as an analysis, and answers its text. */
  codex_describe_asset: {
    assetId: string;
    instruction?: string | null;
    provider?: string | null;
    jobId?: string | null;
  };
  /** Writes a generation prompt for an image asset, stores it as a prompt linked to the asset in the given role, and answers the prompt's id. */
  codex_generate_prompt_for_asset: {
    assetId: string;
    role: string;
  };
  /** Checks whether the Codex tool is installed and signed in. */
  codex_health: Record<string, never>;
  /** Downloads and installs the Codex tool (its digest checked), reporting progress, and answers the tool's status. */
  codex_install: Record<string, never>;
  /** Runs the Codex sign-in, reporting its output, and answers the tool's status. */
  codex_login: Record<string, never>;
  /** Signs Codex out by removing its stored sign-in, unless an installation or sign-in is running, and answers the tool's status. */
  codex_logout: Record<string, never>;
  /** Answers whether the collector listens (and on which port), whether another program holds its port, and whether the browser extension is connected. */
  collector_status: Record<string, never>;
  /** Counts the library's assets, or a project's, as the listings show them. */
  count_assets: {
    projectId?: string | null;
  };
  /** Creates an empty project with its canvas (a blank name takes the default one) and answers the project with its import counts, both 0. */
  create_blank_project: {
    name: string;
  };
  /** Creates a collection and answers its id. */
  create_collection: {
    name: string;
  };
  /** Creates a folder, under a parent folder when one is given, and answers its id. */
  create_folder: {
    name: string;
    parentId?: string | null;
  };
  /** Fills a project with the sample pack (images, captions and a canvas) and answers the project with the counts. */
  create_onboarding_project: {
    projectId: string;
  };
  /** Creates a prompt preset and answers its id. */
  create_preset: {
    name: string;
    body: string;
  };
  /** Creates a project from a folder: imports its images, makes them its members, starts naming them, and answers the project with the counts. */
  create_project: {
    workspacePath: string;
  };
  /** Creates a prompt and answers its id. */
  create_prompt: {
    title?: string | null;
    body: string;
    kind?: string | null;
  };
  /** Creates a smart folder that lists the assets its query matches, and answers its id. */
  create_smart_folder: {
    name: string;
    smartQuery: string;
  };
  /** Reports the number of tables, whether full-text search is available and the number of queued tasks, as one line of text. */
  db_health: Record<string, never>;
  /** Deletes one analysis of an asset. */
  delete_analysis: {
    id: string;
  };
  /** Deletes an asset after hiding its canvas nodes, then its stored file and thumbnail unless it is external or another asset names the file. */
  delete_asset: {
    id: string;
  };
  /** Deletes an asset from the library, or only removes it from one project, as the mode says, and answers what was done. */
  delete_asset_with_mode: {
    id: string;
    mode: string;
    projectId?: string | null;
  };
  /** Deletes a folder with its sub-folders; the assets in them move to the top level. */
  delete_folder: {
    id: string;
  };
  /** Deletes a prompt preset. */
  delete_preset: {
    id: string;
  };
  /** Deletes a project, keeping its assets (mode `keep`) or deleting the ones only it holds (mode `delete_exclusive`, with the confirmation the impact gave), and answers what was removed and moved. */
  delete_project: {
    projectId: string;
    mode: string;
    confirmation?: string | null;
  };
  /** Deletes a prompt and its links to assets. */
  delete_prompt: {
    id: string;
  };
  /** Removes a finished generation job from the list. */
  dismiss_gen_job: {
    jobId: string;
  };
  /** Checks whether the image tool's device sign-in with the given code has finished. */
  dreamina_check_login: {
    deviceCode: string;
  };
  /** Answers the image tool account's remaining credits. */
  dreamina_credit_balance: Record<string, never>;
  /** Checks whether the image tool is installed and signed in (a recent answer is reused unless forced). */
  dreamina_health: {
    force?: boolean | null;
  };
  /** Installs the image tool, reporting progress, and answers its status. */
  dreamina_install: Record<string, never>;
  /** Starts the image tool's interactive sign-in and answers null at once; its output and end come as events. */
  dreamina_login: Record<string, never>;
  /** Starts the image tool's device sign-in and answers the address and codes the user signs in with. */
  dreamina_login_headless: Record<string, never>;
  /** Signs the image tool out. */
  dreamina_logout: Record<string, never>;
  /** Answers the credits a task of the image tool cost, or null when its answer holds none. */
  dreamina_task_credit: {
    submitId: string;
  };
  /** Lists the image tool's video models for a video mode. */
  dreamina_video_models: {
    kind: string;
  };
  /** Answers the folder holding the browser extension, for loading it into a browser. */
  extension_folder_path: Record<string, never>;
  /** Answers whether the browser extension is connected. */
  extension_status: Record<string, never>;
  /** Lists a page of a folder outside the library (by default the user's home), with the folders and media files in it. */
  external_files_browse: {
    path?: string | null;
    offset?: number | null;
  };
  /** Copies an externally indexed file into the library, so the asset no longer depends on the outside file. */
  external_files_copy: {
    assetId: string;
  };
  /** Adds a file outside the library as an asset that refers to it in place. */
  external_files_index: {
    path: string;
  };
  /** Makes a preview image of an outside image under the library (once per file) and answers its path. */
  external_files_preview: {
    path: string;
  };
  /** Lists the external files the assets of a project refer to, with whether each is still there and unchanged; with offset or limit, one page of them, the missing and the changed first, then by name, with how many there are of each. */
  external_files_references: {
    projectId: string;
    offset?: number | null;
    limit?: number | null;
  };
  /** Points an external asset at a file again (a moved or changed one), accepting its changed content when asked. */
  external_files_update: {
    assetId: string;
    path: string;
    acceptChanges: boolean;
  };
  /** Answers the generation session an asset came from: its prompt, references and the other results. */
  generation_history: {
    assetId: string;
    projectId?: string | null;
  };
  /** Reads the given assets, in the order of the ids; unknown ids are left out. */
  get_assets_by_ids: {
    assetIds: Array<string>;
  };
  /** Reads an asset with its newest caption, its newest annotation joined as one more section, or null when no asset has the id. */
  get_prompted_asset: {
    assetId: string;
  };
  /** Reads the settings, with the stored key filled in from the credential store. */
  get_settings: Record<string, never>;
  /** Hides the source browser panel when it is open. */
  hide_source_browser: Record<string, never>;
  /** Imports the given files into the library (and into a project when one is given); the answer holds the assets stored, and the call fails only when none was. */
  import_files: {
    sources: Array<string>;
    projectId?: string | null;
  };
  /** Imports the media files of a folder (a sample pack's folder is installed into the given project as a whole) and answers how many assets were stored. */
  import_folder: {
    path: string;
    projectId?: string | null;
  };
  /** Stores an image sent as a data URL (a paste or a drop), linked to a project when one is given. */
  import_image_bytes: {
    dataUrl: string;
    fileName?: string | null;
    projectId?: string | null;
    source: string;
  };
  /** Starts fetching the results of a generation task the image tool ran that no job holds (or reopens the given job for it); answers null when the fetch has started. */
  jimeng_retrieve_orphan: {
    submitId: string;
    prompt: string;
    jobId?: string | null;
  };
  /** Sends a layer-splitting request to the cloud and answers its reply as it came (free JSON). */
  layer_cloud_request: {
    request: unknown;
  };
  /** Stores a layer product image as a new asset and answers it. */
  layer_export: {
    assetId: string;
    document: unknown;
    dataUrl: string;
    projectId?: string | null;
    workflow?: boolean | null;
  };
  /** Refuses: this export format is not offered. */
  layer_export_ai: {
    path: string;
    document: unknown;
  };
  /** Checks a list of font names for an export and answers an empty object (no font files are embedded). */
  layer_export_font_names: {
    fonts: Array<string>;
  };
  /** Writes a layered image file from its Base64 text to the given path. */
  layer_export_psd: {
    path: string;
    base64: string;
  };
  /** Lists the default font families for layer text. */
  layer_fonts: Record<string, never>;
  /** Sends a layer-text request to the cloud and answers its reply as it came (free JSON). */
  layer_text_request: {
    request: unknown;
  };
  /** Lists the ids of the assets that have a stored layer workspace. */
  layer_workspace_asset_ids: Record<string, never>;
  /** Reads an asset's stored layer workspace as the page saved it (free JSON), or null when it has none. */
  layer_workspace_load: {
    assetId: string;
  };
  /** Stores an asset's layer workspace. */
  layer_workspace_save: {
    assetId: string;
    workspace: unknown;
  };
  /** Answers the library folder in use. */
  library_root: Record<string, never>;
  /** Links a prompt to an asset in a role. */
  link_prompt: {
    assetId: string;
    promptId: string;
    role: string;
  };
  /** Lists the analyses of an asset, newest first. */
  list_analyses_by_asset: {
    assetId: string;
  };
  /** Lists the collections an asset is in. */
  list_asset_collections: {
    assetId: string;
  };
  /** Lists the tags of an asset with where each came from. */
  list_asset_tags: {
    assetId: string;
  };
  /** Lists a page of assets, newest first and one per generation session, in a folder or project when one is given. */
  list_assets: {
    folderId?: string | null;
    projectId?: string | null;
    limit?: number | null;
    offset?: number | null;
  };
  /** Lists a page of the assets of a collection. */
  list_assets_by_collection: {
    collectionId: string;
    projectId?: string | null;
    limit?: number | null;
    offset?: number | null;
  };
  /** Lists a page of the assets whose main colour falls in the given colour bucket. */
  list_assets_by_color: {
    folderId?: string | null;
    projectId?: string | null;
    bucket: string;
    limit?: number | null;
    offset?: number | null;
  };
  /** Lists a page of the assets a smart-folder query matches. */
  list_assets_smart: {
    query: string;
    projectId?: string | null;
    limit?: number | null;
    offset?: number | null;
  };
  /** Lists the pictures on a project's canvas (each asset of a visible card once, those kept out of the library too), one page in the order chosen (newest card first by default), with their count. */
  list_canvas_assets: {
    projectId: string;
    offset?: number | null;
    limit?: number | null;
    sort?: "newest" | "oldest" | "name" | null;
  };
  /** Lists the ids of the assets that have a caption, in a project when one is given. */
  list_captioned_asset_ids: {
    projectId?: string | null;
  };
  /** Lists the collections. */
  list_collections: Record<string, never>;
  /** Lists the folders. */
  list_folders: Record<string, never>;
  /** Lists the generation jobs that are queued or running, oldest first. */
  list_gen_jobs: Record<string, never>;
  /** Lists the assets made in the same generation session as the given one. */
  list_generation_group: {
    assetId: string;
    projectId?: string | null;
  };
  /** Answers, for each given asset that has one, the assets of its generation session, keyed by the asset id. */
  list_generation_groups: {
    assetIds: Array<string>;
    projectId?: string | null;
  };
  /** Lists the assets a library filter (search, smart query, folder, collection, colour) selects, with their project memberships and the total; with offset, limit, sort or idsOnly, one page of them in that order (or its ids), the memberships of the page and the view's count. */
  list_library_view: {
    filter: LibraryViewFilter;
    offset?: number | null;
    limit?: number | null;
    sort?: "newest" | "oldest" | "name" | null;
    idsOnly?: boolean | null;
  };
  /** Lists the prompt presets. */
  list_presets: Record<string, never>;
  /** Lists the projects. */
  list_projects: Record<string, never>;
  /** Lists the assets that have a caption or an annotation, each with its newest caption and annotation, in a project when one is given; with offset, limit or sort, one page of those the library grid shows, in that order (by default the same), and their count. */
  list_prompted_assets: {
    projectId?: string | null;
    offset?: number | null;
    limit?: number | null;
    sort?: "newest" | "oldest" | "name" | null;
  };
  /** Lists every prompt, the latest change first, with the assets it is linked to and their roles. */
  list_prompts: Record<string, never>;
  /** Lists the prompts linked to an asset, with their roles. */
  list_prompts_by_asset: {
    assetId: string;
  };
  /** Lists the tags with how many assets carry each, from one source (by default the automatic ones), in a project when one is given. */
  list_tags: {
    source?: string | null;
    projectId?: string | null;
  };
  /** Compiles a refined prompt from the original prompt and references through the local agent worker (development builds only) and answers its output. */
  local_agent_compile_prompt: {
    input: unknown;
  };
  /** Answers the id of the asset stored at exactly the given path, or null. */
  local_agent_find_asset_id: {
    storePath: string;
  };
  /** Answers whether the local agent worker is installed with its configuration. */
  local_agent_health: Record<string, never>;
  /** Answers the newest smart-refinement run of the local agent for an asset, or null. */
  local_agent_latest: {
    assetId: string;
  };
  /** Resumes a local agent run waiting for an approval or a tool result, and answers the run. */
  local_agent_resume: {
    runId: string;
    approval?: boolean | null;
    toolResult?: unknown | null;
  };
  /** Starts a local agent smart-refinement run for an asset with the given goal, and answers the run. */
  local_agent_start: {
    assetId: string;
    goal: string;
    projectId?: string | null;
    visualProfileId?: string | null;
  };
  /** Deletes labels of the local classifier with their tags on assets, unless a run holds them. */
  local_classification_delete_labels: {
    tagIds: Array<string>;
  };
  /** Turns local classification on or off. */
  local_classification_enable: {
    enabled: boolean;
  };
  /** Marks assets as positive or negative examples of a label. */
  local_classification_example: {
    tagId: string;
    assetIds: Array<string>;
    positive: boolean;
  };
  /** Lists the labels of the local classifier. */
  local_classification_labels: Record<string, never>;
  /** Creates or updates a label of the local classifier and answers its id. */
  local_classification_save_label: {
    id?: string | null;
    name: string;
    description: string;
    enabled: boolean;
  };
  /** Starts a local classification run (installing the model first when asked, for one label or all, pending assets only or every one); answers null once it is started, and the run reports as events. */
  local_classification_start: {
    install: boolean;
    tagId?: string | null;
    pendingOnly: boolean;
  };
  /** Answers the local classifier's status: the model, the current run and the counts. */
  local_classification_status: Record<string, never>;
  /** Stops the running classification and turns local classification off. */
  local_classification_stop: Record<string, never>;
  /** Refuses: this build pins no runtime for the embedding model. */
  local_classification_vector_install: Record<string, never>;
  /** Removes the installed embedding model, unless a run holds the classifier. */
  local_classification_vector_uninstall: Record<string, never>;
  /** Moves the whole library to a new folder with writes held back, then records the new folder in the settings. */
  migrate_library_root: {
    newRoot: string;
  };
  /** Moves assets into a folder. */
  move_assets_to_folder: {
    assetIds: Array<string>;
    folderId: string;
  };
  /** Loads an address in the open source browser panel. */
  navigate_source_browser: {
    url: string;
  };
  /** Opens a terminal that resumes a Codex session. */
  open_codex_session: {
    sessionId: string;
  };
  /** Opens a terminal running the image tool's sign-in. */
  open_dreamina_login: Record<string, never>;
  /** Opens a file or folder with the desktop's default program. */
  open_path_with_system: {
    path: string;
  };
  /** Opens the source browser panel in the main window at the given address and bounds. */
  open_source_browser: {
    url: string;
    bounds: SourceBrowserBounds;
  };
  /** Generates images through the images interface with the key in the environment variable OPENAI_API_KEY, files them in the library, and answers their ids. */
  openai_spike_generate_image: {
    prompt: string;
    referenceImages: Array<string>;
    n?: number | null;
    size?: string | null;
    quality?: string | null;
  };
  /** Answers the most common colours of the library, or of a project, with how many assets have each (at most 12). */
  palette_overview: {
    projectId?: string | null;
  };
  /** Answers "pong, " and the given name, to show the back end is serving. */
  ping: {
    name: string;
  };
  /** Adds an edge between two nodes of a canvas. */
  project_canvas_edge_create: {
    value: NewCanvasEdge;
  };
  /** Deletes an edge of a canvas and answers whether one was deleted. */
  project_canvas_edge_delete: {
    edgeId: string;
  };
  /** Answers a project's canvas, making it when missing. */
  project_canvas_ensure: {
    projectId: string;
  };
  /** Answers where a visible canvas node shows the asset (project, thread, node), or null when none does. */
  project_canvas_for_asset: {
    assetId: string;
  };
  /** Answers where a canvas node is (project, thread, node), after checking it exists. */
  project_canvas_for_node: {
    projectId: string;
    threadId: string;
    nodeId: string;
  };
  /** Reads a project's whole canvas in one transaction: the canvas, its threads, nodes, edges, groups and views. */
  project_canvas_get: {
    projectId: string;
  };
  /** Creates a group of canvas nodes. */
  project_canvas_group_create: {
    value: NewCanvasGroup;
    nodeIds: Array<string>;
  };
  /** Deletes a canvas group (its nodes stay) and answers whether one was deleted. */
  project_canvas_group_delete: {
    groupId: string;
  };
  /** Replaces the nodes of a canvas group and answers its items. */
  project_canvas_group_set_items: {
    groupId: string;
    nodeIds: Array<string>;
  };
  /** Changes a canvas group's geometry and name (its members stay) and answers whether one was changed. */
  project_canvas_group_update: {
    value: CanvasGroup;
  };
  /** Makes what is missing of a canvas from the page's layout (the canvas, its first threads and nodes, and the view when given), accepts what is already stored alike, refuses content that contradicts it, and answers the canvas. */
  project_canvas_materialize: {
    value: ProjectCanvasMaterializeInput;
    initialThreads: Array<NewCreativeThread>;
    initialNodes: Array<NewCanvasNode>;
    initialView?: CanvasViewInput | null;
  };
  /** Adds a node to a canvas. */
  project_canvas_node_create: {
    value: NewCanvasNode;
  };
  /** Removes a canvas node: an asset's node is hidden, any other deleted; answers "hidden" or "deleted", or null when no node has that id. */
  project_canvas_node_remove: {
    nodeId: string;
  };
  /** Shows a hidden canvas node again and answers it, or null when no node has that id. */
  project_canvas_node_restore: {
    projectId: string;
    nodeId: string;
  };
  /** Moves or resizes a canvas node (position, size, stacking, lock) and answers it, or null when no node has that id. */
  project_canvas_node_update: {
    nodeId: string;
    value: CanvasNodeLayoutUpdate;
  };
  /** Replaces the text payload of a note node and answers the node. */
  project_canvas_note_update: {
    nodeId: string;
    payloadJson: string;
  };
  /** Renames a project from its canvas and answers whether the title changed. */
  project_canvas_rename: {
    projectId: string;
    title: string;
  };
  /** Titles a project from its first prompt unless the user already named it, and answers whether the title changed. */
  project_canvas_title_from_first_prompt: {
    projectId: string;
    title: string;
  };
  /** Marks a project opened now; answers false for an unknown project. */
  project_canvas_touch: {
    projectId: string;
  };
  /** Stores the canvas's unsent prompt draft (a JSON text); answers false when the project has no canvas. */
  project_canvas_update_draft: {
    projectId: string;
    draftJson: string;
  };
  /** Stores a project's canvas view exactly as `project_canvas_view_upsert` does. */
  project_canvas_view_flush: {
    value: CanvasViewInput;
  };
  /** Stores a project's canvas view: pan, zoom, panel widths, active node and thread, view mode. */
  project_canvas_view_upsert: {
    value: CanvasViewInput;
  };
  /** Answers what deleting a project would remove: its assets, threads and nodes, the files only it holds, and the confirmation text a deletion of those needs. */
  project_delete_impact: {
    projectId: string;
  };
  /** Archives a creative thread and answers whether this call archived it. */
  project_thread_archive: {
    threadId: string;
  };
  /** Creates a creative thread in a project. */
  project_thread_create: {
    value: NewCreativeThread;
  };
  /** Makes an archived creative thread active again and answers whether this call did. */
  project_thread_restore: {
    threadId: string;
  };
  /** Reads an image of the library as a data URL. */
  read_image_data_url: {
    path: string;
  };
  /** Lists the most recent generation sessions with their prompts and results. */
  recent_gen_sessions: {
    limit?: number | null;
  };
  /** Starts a local classification run over the assets not classified yet, for every label, and answers null once it is started; the run reports as events. */
  reclassify_all: Record<string, never>;
  /** Starts rebuilding the colour index of every asset and answers null at once; the rebuild reports its progress as events. */
  recompute_colors: Record<string, never>;
  /** Reopens a stopped cloud video job and starts fetching its result again, answering null once the fetch has started (or when there is nothing to reopen); the fetch files the video in the library. */
  recover_cloud_video: {
    jobId: string;
  };
  /** Imports the images added to a project's folder since it was made and answers how many memberships were added. */
  refresh_project: {
    projectId: string;
  };
  /** Copies the bundled preset pack into the user's Documents folder and answers the folder it went into. */
  release_preset_pack: Record<string, never>;
  /** Reloads the source browser panel's page when it is open. */
  reload_source_browser: Record<string, never>;
  /** Removes an asset from a collection. */
  remove_asset_from_collection: {
    assetId: string;
    collectionId: string;
  };
  /** Removes assets from a project (they stay in the library) and answers how many memberships were removed. */
  remove_assets_from_project: {
    projectId: string;
    assetIds: Array<string>;
  };
  /** Renames an asset. */
  rename_asset: {
    id: string;
    newName: string;
  };
  /** Renames a folder. */
  rename_folder: {
    id: string;
    name: string;
  };
  /** Moves, shows, hides or dims the source browser panel. */
  resize_source_browser: {
    bounds: SourceBrowserBounds;
    visible?: boolean | null;
    dimmed?: boolean | null;
  };
  /** Restarts the program with the arguments of this launch; the call is never answered. */
  restart_app: Record<string, never>;
  /** Shows an asset's file (its original, else the stored copy) in the file manager. */
  reveal_asset_folder: {
    id: string;
  };
  /** Shows a file or folder in the file manager. */
  reveal_path_in_explorer: {
    path: string;
  };
  /** Stores an annotated picture sent as a data URL as a new asset with its annotation document, linked to a project when one is given. */
  save_annotated_image: {
    dataUrl: string;
    fileName: string;
    projectId?: string | null;
    annotationJson: string;
  };
  /** Writes an annotated picture and its document into the annotations folder without storing an asset, and answers an asset record describing the file. */
  save_annotation_temp: {
    dataUrl: string;
    fileName: string;
    annotationJson?: string | null;
  };
  /** Ends a capture session and closes its capture windows (capture and main windows only). */
  screenshot_cancel: {
    session?: string | null;
  };
  /** Answers the captured screen of the calling capture window's session as PNG bytes (a binary answer). */
  screenshot_image: {
    session: string;
  };
  /** Delivers a captured image as the action says (`pin`, `copy`, `save`…), closing the capture windows when it came from one, and answers whether it was delivered. */
  screenshot_output: {
    data: string;
    action: string;
    session?: string | null;
    regionX?: number | null;
    regionY?: number | null;
  };
  /** Pins the image on the clipboard in a window of its own. */
  screenshot_paste: Record<string, never>;
  /** Tells the capture shortcuts that the main window is recording a new shortcut, so they do nothing while it has the focus (or that it stopped). */
  screenshot_record_shortcut: {
    recording: boolean;
  };
  /** Answers the capture session of the calling window, or null when it has none. */
  screenshot_session: Record<string, never>;
  /** Registers new capture shortcuts (main window only) and stores them in the settings. */
  screenshot_set_shortcuts: {
    shortcuts: ScreenshotShortcuts;
  };
  /** Answers `{error}`: why the capture shortcuts could not be registered, or null. */
  screenshot_shortcut_status: Record<string, never>;
  /** Shows and focuses the calling capture window. */
  screenshot_show: {
    session: string;
  };
  /** Captures every display and opens a capture window over each, sending it its session. */
  screenshot_start: Record<string, never>;
  /** Searches the assets, newest first and one per generation session: each term matches the name, source address, tags, linked prompts, captions, folder or project name, and `-term` excludes. */
  search_assets: {
    query: string;
    projectId?: string | null;
    limit?: number | null;
  };
  /** Makes a project the active one (its canvas is made when missing and it is marked opened), or clears the active project. */
  set_active_project: {
    projectId?: string | null;
  };
  /** Replaces the tags of an asset from one source. */
  set_asset_tags: {
    assetId: string;
    names: Array<string>;
    source: string;
  };
  /** Shows or hides a project canvas's asset in the library. */
  set_canvas_asset_library_visibility: {
    projectId: string;
    assetId: string;
    visible: boolean;
  };
  /** Goes back a page in the source browser panel when it is open. */
  source_browser_back: Record<string, never>;
  /** Goes forward a page in the source browser panel when it is open. */
  source_browser_forward: Record<string, never>;
  /** Stops the page loading in the source browser panel when it is open, and reports it loaded no further. */
  stop_source_browser: Record<string, never>;
  /** Removes the link between a prompt and an asset. */
  unlink_prompt: {
    assetId: string;
    promptId: string;
  };
  /** Replaces the sections of a caption analysis. */
  update_caption_sections: {
    id: string;
    sections: Array<CaptionSection>;
  };
  /** Renames a prompt preset and replaces its text. */
  update_preset: {
    id: string;
    name: string;
    body: string;
  };
  /** Replaces a prompt's title and text. */
  update_prompt: {
    id: string;
    title?: string | null;
    body: string;
  };
  /** Replaces the settings with the given ones (the capture shortcuts are kept), after checking a new library folder can be used. */
  update_settings: {
    settings: AppSettings;
  };
  /** Answers the poster frame of the video asset stored at the given path, extracting it and recording it as the thumbnail when missing; null for a path that is no stored video. */
  video_poster: {
    sourcePath: string;
  };
  /** Extracts a draft visual profile from a folder's assets (refused when they are no longer the ones the preview showed) through the cloud and answers it. */
  visual_profile_cloud_extract: {
    projectId?: string | null;
    folderId: string;
    expectedAssetIds?: Array<string> | null;
  };
  /** Confirms a draft visual profile, making it usable for generation, and answers it. */
  visual_profile_confirm: {
    profileId: string;
  };
  /** Stores a validation image as a new asset linked to its visual profile and answers `{assetId, name}`. */
  visual_profile_confirm_validation: {
    profileId: string;
    imagePath: string;
  };
  /** Archives a visual profile. */
  visual_profile_delete: {
    profileId: string;
  };
  /** Deletes a validation image that was not kept. */
  visual_profile_discard_validation: {
    imagePath: string;
  };
  /** Extracts a local baseline visual profile from a folder's images and answers the draft. */
  visual_profile_extract: {
    projectId?: string | null;
    folderId: string;
  };
  /** Extracts a draft visual profile from chosen assets and requirements through the cloud and answers it. */
  visual_profile_extract_inputs: {
    scopeKey: string;
    name: string;
    assetIds: Array<string>;
    requirements: string;
  };
  /** Generates a validation image for a visual profile through the cloud, kept outside the library, and answers `{imagePath, prompt, service}`. */
  visual_profile_generate_validation: {
    profileId: string;
    theme: string;
  };
  /** Reads a visual profile. */
  visual_profile_get: {
    projectId?: string | null;
    profileId: string;
  };
  /** Answers the ids of the given assets that lack a usable visual observation for a cloud extraction. */
  visual_profile_input_preview: {
    assetIds: Array<string>;
    requirements?: string | null;
  };
  /** Lists the visual profiles, of a folder when one is given. */
  visual_profile_list: {
    projectId?: string | null;
    folderId?: string | null;
  };
  /** Answers how well a folder's images cover what a visual profile extraction needs. */
  visual_profile_preview: {
    projectId?: string | null;
    folderId: string;
  };
  /** Replaces the rules of a draft visual profile and answers it. */
  visual_profile_update_draft: {
    profileId: string;
    rules: Array<RuleEdit>;
  };
  /** Deletes a workflow template when its revision is the given one. */
  workflow_template_delete: {
    id: string;
    expectedRevision: number;
  };
  /** Writes a workflow template (a stored one, or the given document) to a file. */
  workflow_template_export: {
    id?: string | null;
    document?: unknown | null;
    path: string;
  };
  /** Stores a workflow template document when its revision is the given one, and answers the document as the page sent it with its new revision (free JSON). */
  workflow_template_save: {
    document: unknown;
    expectedRevision: number;
  };
  /** Lists the stored workflow template documents, each as it was saved (free JSON). */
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

// Free JSON: a document an answer hands back as it was stored, or a reply as it came.
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

// The records answers and event payloads are written from, as their writers write them; one
// that shares its name with an argument record is known with "Answer" after it.
export interface AgentQvDeliveryNotice {
  path: string;
  sessionId: string | null;
  sessionTitle: string | null;
  autoDelivered: boolean;
  notice: string | null;
}

export interface AnalysisRecord {
  id: string;
  asset_id: string;
  kind: string;
  payload: string;
  provider: string | null;
  created_at: number | null;
}

export interface AppSettingsAnswer {
  screenshot_shortcuts: { capture: string; paste: string };
  theme: "light" | "dark";
  auto_analyze_on_ingest: boolean;
  auto_analyze_prompt: string;
  library_root: string | null;
  cloud_auto_understand: boolean;
  board_shift_pick: boolean;
  hide_project_assets: boolean;
  canvas_show_asset_names: boolean;
  generation_completion_popup: boolean;
  generation_completion_sound: boolean;
  samples_seeded: boolean;
  dreamina_model_version: string;
  vexo_image_classification_enabled: boolean;
  vexo_api_key: string | null;
  agent_mode_enabled: boolean;
  agent_a_mode_enabled: boolean;
  agent_b_mode_enabled: boolean;
  agent_z_mode_enabled: boolean;
  agent_g_mode_enabled: boolean;
  agent_qv_mode_enabled: boolean;
}

export interface AssetDeleteOutcome {
  deleted_assets: number;
  removed_members: number;
  moved_files: number;
  failed_moves: Array<string>;
}

export interface AssetPromptLink {
  prompt: { id: string; title: string | null; body: string; kind: string | null; source_model: string | null; created_at: number | null; updated_at: number | null };
  role: string;
}

export interface AssetRecord {
  id: string;
  name: string;
  ext: string | null;
  origin_path: string | null;
  store_path: string | null;
  thumb_path: string | null;
  size: number | null;
  width: number | null;
  height: number | null;
  duration: number | null;
  phash: string | null;
  colors: string | null;
  rating: number | null;
  source: string | null;
  source_url: string | null;
  folder_id: string | null;
  created_at: number | null;
  file_mtime: number | null;
  generation_session_id: string | null;
  reference_count: number;
  library_hidden: boolean;
}

export interface AssetTagEntry {
  name: string;
  source: string;
  origin: string;
}

export interface AuthSnapshot {
  cloud_available: boolean;
  logged_in: boolean;
  user_id: string | null;
  email: string | null;
  display_name: string | null;
  avatar_url: string | null;
  access_expires_at: string | null;
  reason: string | null;
}

export interface BrowseEntry {
  path: string;
  name: string;
  directory: boolean;
}

export interface BrowseResult {
  path: string;
  parent: string | null;
  entries: Array<BrowseEntry>;
  total: number;
}

export interface CandidateDirection {
  label: string;
  summary: string;
  supportingAssetIds: Array<string>;
  opposingAssetIds: Array<string>;
}

export interface CanvasAssetsPage {
  assets: Array<AssetRecord>;
  count: number;
}

export interface CanvasEdge {
  id: string;
  projectId: string;
  threadId: string;
  fromNodeId: string;
  toNodeId: string;
  kind: "input" | "produced" | "continued" | "retry" | "branch" | "agent_step";
  ordinal: number;
  createdAt: number;
}

export interface CanvasGroupAnswer {
  id: string;
  projectId: string;
  name: string;
  role: "base" | "style" | "composition" | "candidate" | "rejected" | null;
  x: number;
  y: number;
  width: number;
  height: number;
  zIndex: number;
  createdAt: number;
  updatedAt: number;
}

export interface CanvasGroupItem {
  projectId: string;
  groupId: string;
  nodeId: string;
  ordinal: number;
}

export interface CanvasNode {
  id: string;
  projectId: string;
  threadId: string | null;
  kind: "asset" | "prompt" | "agent_group" | "note";
  assetId: string | null;
  role: "reference" | "output" | "intermediate" | "final" | null;
  payloadJson: string;
  x: number;
  y: number;
  width: number;
  height: number;
  zIndex: number;
  positionLocked: boolean;
  hiddenAt: number | null;
  createdAt: number;
  updatedAt: number;
}

export interface CanvasNodeRef {
  projectId: string;
  nodeId: string;
  threadId: string | null;
}

export interface CanvasSnapshot {
  canvas: ProjectCanvas;
  threads: Array<CreativeThread>;
  nodes: Array<CanvasNode>;
  groups: Array<CanvasGroupAnswer>;
  groupItems: Array<CanvasGroupItem>;
  edges: Array<CanvasEdge>;
  view: CanvasView | null;
}

export interface CanvasView {
  projectId: string;
  panX: number;
  panY: number;
  zoom: number;
  sourcePanelWidth: number | null;
  activeNodeId: string | null;
  focusedThreadId: string | null;
  viewMode: "canvas" | "timeline";
  timelineScope: "focused" | "all";
  updatedAt: number;
}

export interface ClassificationLabelItem {
  id: string;
  name: string;
  thumb_path: string | null;
  position: number;
}

export interface CloudAgentRunRecord {
  runId: string;
  conversationId: string;
  skillId: string;
  status: string;
  intentPrompt: string;
  referenceAssetIds: Array<string>;
  projectId: string | null;
  threadId: string | null;
  creativeLaunchId: string | null;
  snapshot: unknown;
  feedbackAction: string | null;
  finalAssetId: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface CollectorStatusAnswer {
  state: string;
  port: number;
  owner: string | null;
  error: string | null;
  connected: boolean;
}

export interface ConflictSide {
  value: string;
  assetIds: Array<string>;
}

export interface ContentTheme {
  value: string;
  supportingAssetIds: Array<string>;
  coverage: number;
  confidence: number;
}

export interface CreatedProject {
  project: Project;
  imported_count: number;
  member_count: number;
}

export interface CreativeThread {
  id: string;
  projectId: string;
  title: string;
  origin: "direct" | "generation_backfill" | "agent_backfill" | "merged_legacy";
  archivedAt: number | null;
  createdAt: number;
  updatedAt: number;
}

export interface DeleteImpact {
  physical: { exclusive_asset_count: number; exclusive_file_count: number; preserved_shared_count: number; preserved_unsafe_count: number; confirmation: string };
  project_asset_count: number;
  thread_count: number;
  node_count: number;
  running_generation_count: number;
  running_agent_count: number;
}

export interface DownloadedArtifact {
  runId: string;
  artifactId: string;
  path: string;
  mime: string;
  sha256: string;
  role: string;
  index: number | null;
  width: number | null;
  height: number | null;
}

export interface EvidenceConflict {
  description: string;
  sideA: ConflictSide;
  sideB: ConflictSide;
}

export interface FolderRecord {
  id: string;
  name: string;
  parent_id: string | null;
  kind: string | null;
  smart_query: string | null;
}

export interface GenJobListEntry {
  id: string;
  media: string;
  video_options: unknown | null;
  provider: string;
  status: string;
  prompt: string;
  applied_prompt: string | null;
  submit_id: string | null;
  session_id: string | null;
  conversation_id: string | null;
  thread_id: string | null;
  creative_session_id: string | null;
  turn_key: string | null;
  parent_node_id: string | null;
  parent_asset_path: string | null;
  creative_relation: unknown;
  project_id: string | null;
  ratio: string | null;
  visual_profile: VisualProfileCapsule | null;
  references: Array<string>;
  reference_node_ids: Array<string | null>;
  created_at: number;
  running: boolean;
  poll_retry?: PollRetry;
}

export interface GenerationSession {
  session_id: string | null;
  media: string;
  video_options: unknown | null;
  ratio: string | null;
  turns: Array<GenerationTurn>;
  references: Array<PromptedAssetRecord>;
  provider: string | null;
  visual_profile: VisualProfileCapsule | null;
}

export interface GenerationTurn {
  submit_id: string | null;
  project_id: string | null;
  provider: string | null;
  reference_node_ids: Array<string | null>;
  prompt: string;
  media: string;
  video_options: unknown | null;
  ratio: string | null;
  turn_key: string | null;
  applied_prompt: string | null;
  prompt_raw: string | null;
  images: Array<string>;
  references?: Array<string>;
}

export interface HeadlessLogin {
  verification_uri: string;
  user_code: string;
  device_code: string;
  poll_interval_secs: number | null;
  expires_at: string | null;
}

export interface LibraryViewMembership {
  assetId: string;
  projectId: string;
}

export interface LibraryViewPageResult {
  assets: Array<AssetRecord>;
  memberships: Array<LibraryViewMembership>;
  total: number;
  count: number;
  ids?: Array<string>;
}

export interface LibraryViewResult {
  assets: Array<AssetRecord>;
  memberships: Array<LibraryViewMembership>;
  total: number;
}

export interface LocalAgentRun {
  id: string;
  skill_id: string;
  target_asset_id: string;
  status: string;
  phase: string;
  checkpoint: unknown;
  created_at: number;
  updated_at: number;
}

export interface LocalClassificationStatus {
  supported: boolean;
  installed: boolean;
  enabled: boolean;
  busy: boolean;
  phase: string;
  done: number;
  total: number;
  failed: number;
  download_done: number;
  download_total: number;
  message: string;
  last_error: string;
  current_asset: ClassificationLabelItem | null;
  vexo_progress: VexoProgress | null;
  model: string;
  acceleration: string;
  vector_supported: boolean;
  vector_installed: boolean;
}

export interface LocalLabel {
  id: string;
  name: string;
  description: string;
  enabled: boolean;
  count: number;
  has_examples: boolean;
}

export interface MissingSource {
  assetId: string;
  name: string;
  reason: string;
}

export interface OrphanTask {
  submit_id: string;
  prompt: string;
  gen_task_type: string;
  gen_status: string;
}

export interface PaletteEntry {
  key: string;
  count: number;
  hex: string;
}

export interface PollRetry {
  attempt: number;
  reason: string;
  detail: string | null;
  next_at: number;
}

export interface PresetRecord {
  id: string;
  name: string;
  body: string;
  created_at: number | null;
  updated_at: number | null;
}

export interface Project {
  id: string;
  name: string;
  workspace_path: string;
  created_at: number;
  asset_count: number;
  kind: string;
  title_source: string;
  updated_at: number;
  last_opened_at: number;
  archived_at: number | null;
}

export interface ProjectCanvas {
  projectId: string;
  draftJson: string;
  createdAt: number;
  updatedAt: number;
}

export interface ProjectDeleteResult {
  cleanup_pending: Array<string>;
  removed_members: number;
  deleted_assets: number;
  preserved_shared: number;
  moved_assets: number;
  failed_moves: Array<string>;
}

export interface ProjectRefresh {
  added_count: number;
}

export interface PromptLinkRef {
  asset_id: string;
  role: string;
}

export interface PromptListing {
  prompt: PromptRecord;
  links: Array<PromptLinkRef>;
}

export interface PromptPack {
  prompt: string;
  references: Array<string>;
  asset_ids: Array<string>;
}

export interface PromptRecord {
  id: string;
  title: string | null;
  body: string;
  kind: string | null;
  source_model: string | null;
  created_at: number | null;
  updated_at: number | null;
}

export interface PromptedAssetRecord {
  id: string;
  name: string;
  ext: string | null;
  origin_path: string | null;
  store_path: string | null;
  thumb_path: string | null;
  size: number | null;
  width: number | null;
  height: number | null;
  duration: number | null;
  phash: string | null;
  colors: string | null;
  rating: number | null;
  source: string | null;
  source_url: string | null;
  folder_id: string | null;
  created_at: number | null;
  file_mtime: number | null;
  generation_session_id: string | null;
  reference_count: number;
  library_hidden: boolean;
  caption: string | null;
  sections: Array<CaptionSection> | null;
  dimensions: Record<string, string> | null;
  parse_status: string | null;
}

export interface PromptedAssetsPage {
  assets: Array<PromptedAssetRecord>;
  count: number;
}

export interface RecentGenSession {
  id: string;
  media: string;
  video_options: unknown | null;
  submit_id: string | null;
  provider: string;
  status: string;
  prompt: string;
  error: string | null;
  session_id: string | null;
  conversation_id: string | null;
  thread_id: string | null;
  creative_session_id: string | null;
  turn_key: string | null;
  project_id: string | null;
  ratio: string | null;
  visual_profile: VisualProfileCapsule | null;
  references: Array<string>;
  reference_node_ids: Array<string | null>;
  created_at: number;
  turns: Array<GenerationTurn>;
  ref_assets: Array<PromptedAssetRecord>;
}

export interface ReferenceEntry {
  asset: { id: string; name: string; ext: string | null; origin_path: string | null; store_path: string | null; thumb_path: string | null; size: number | null; width: number | null; height: number | null; duration: number | null; phash: string | null; colors: string | null; rating: number | null; source: string | null; source_url: string | null; folder_id: string | null; created_at: number | null; file_mtime: number | null; generation_session_id: string | null; reference_count: number; library_hidden: boolean };
  status: string;
}

export interface ReferencesPage {
  entries: Array<ReferenceEntry>;
  count: number;
  missing: number;
  changed: number;
}

export interface SetupStatus {
  ok: boolean;
  reason: string;
}

export interface SourcePreview {
  assetIds: Array<string>;
  folderId: string;
  folderName: string;
  inFolder: number;
  effective: number;
  missing: Array<MissingSource>;
  minRequired: number;
}

export interface TagCount {
  id: string;
  name: string;
  count: number;
}

export interface VexoBatchProgress {
  batch: number;
  model: string;
  threshold: number;
  labels: Array<VexoLabelScore>;
  no_match: number | null;
  error: string | null;
  response: unknown;
}

export interface VexoLabelScore {
  name: string;
  description: string;
  probability: number | null;
}

export interface VexoProgress {
  asset: ClassificationLabelItem;
  batches: Array<VexoBatchProgress>;
  message: string;
}

export interface VideoModel {
  model_version: string;
  resolutions: Array<string>;
  min_duration: number;
  max_duration: number;
}

export interface VisualProfile {
  id: string;
  projectId: string | null;
  folderId: string;
  name: string;
  version: number;
  status: string;
  extractor: string;
  summary: string;
  sourceCount: number;
  ruleCount: number;
  createdAt: number;
  confirmedAt: number | null;
  sourceScopeHash: string;
  sourceAssetIds: Array<string>;
  sourceRequirements: string | null;
  rules: Array<VisualRule>;
  contentThemes: Array<ContentTheme>;
  conflicts: Array<EvidenceConflict>;
  candidateDirections: Array<CandidateDirection>;
}

export interface VisualProfileCapsule {
  schemaVersion: number;
  profileId: string;
  version: number;
  sourceScopeHash: string;
  summary: string;
  must: Array<{ category: string; value: string; polarity: string }>;
  prefer: Array<{ category: string; value: string; polarity: string }>;
  avoid: Array<{ category: string; value: string; polarity: string }>;
  contentThemes: Array<string>;
  hash: string;
}

export interface VisualProfileSummary {
  id: string;
  projectId: string | null;
  folderId: string;
  name: string;
  version: number;
  status: string;
  extractor: string;
  summary: string;
  sourceCount: number;
  ruleCount: number;
  createdAt: number;
  confirmedAt: number | null;
}

export interface VisualRule {
  id: string;
  category: string;
  value: string;
  polarity: string;
  confidence: number;
  supportingAssetIds: Array<string>;
  opposingAssetIds: Array<string>;
  confirmedByUser: boolean;
}

export interface Workflow {
  revision: number;
  document: unknown;
}

// What every command the back end serves answers.
export interface CommandAnswers {
  add_asset_to_collection: null;
  add_assets_to_project: number;
  agent_qv_chat: AgentQvDeliveryNotice;
  agent_qv_workflow_cancel: null;
  agent_qv_workflow_feedback: string;
  agent_qv_workflow_generation_job: { status: string; images: Array<string>; error: string | null } | null;
  agent_qv_workflow_generation_request: { id: string; prompt: string; images: Array<string>; ratio: string | null } | null;
  agent_qv_workflow_generation_response: null;
  agent_qv_workflow_ingest_images: Array<AssetRecord>;
  agent_qv_workflow_result: JsonValue;
  agent_qv_workflow_start: AgentQvDeliveryNotice;
  agent_z_health: never;
  agent_z_send: never;
  assemble_pack: PromptPack;
  cancel_codex_create: null;
  cancel_codex_describe: null;
  cancel_codex_setup: null;
  cancel_dreamina_setup: null;
  canvas_workflow_get: Workflow;
  canvas_workflow_save: number;
  capture_source_browser_image: AssetRecord;
  cloud_agent_answer_clarification: CloudAgentRunRecord;
  cloud_agent_cancel: CloudAgentRunRecord;
  cloud_agent_decide_approval: CloudAgentRunRecord;
  cloud_agent_execute_local_task: CloudAgentRunRecord;
  cloud_agent_feedback: CloudAgentRunRecord;
  cloud_agent_get: CloudAgentRunRecord;
  cloud_agent_ingest_artifacts: Array<AssetRecord>;
  cloud_agent_ingest_final: AssetRecord;
  cloud_agent_latest: CloudAgentRunRecord | null;
  cloud_agent_list: Array<CloudAgentRunRecord>;
  cloud_agent_preview_artifact: DownloadedArtifact;
  cloud_agent_preview_final: DownloadedArtifact;
  cloud_agent_start: CloudAgentRunRecord;
  cloud_auth_snapshot: AuthSnapshot;
  cloud_logout: AuthSnapshot;
  cloud_restore_session: AuthSnapshot;
  cloud_start_email_login: null;
  cloud_start_wechat_login: string;
  codex_create_image: string;
  codex_describe_asset: string;
  codex_generate_prompt_for_asset: string;
  codex_health: SetupStatus;
  codex_install: SetupStatus;
  codex_login: SetupStatus;
  codex_logout: SetupStatus;
  collector_status: CollectorStatusAnswer;
  count_assets: number;
  create_blank_project: CreatedProject;
  create_collection: string;
  create_folder: string;
  create_onboarding_project: CreatedProject;
  create_preset: string;
  create_project: CreatedProject;
  create_prompt: string;
  create_smart_folder: string;
  db_health: string;
  delete_analysis: null;
  delete_asset: null;
  delete_asset_with_mode: AssetDeleteOutcome;
  delete_folder: null;
  delete_preset: null;
  delete_project: ProjectDeleteResult;
  delete_prompt: null;
  dismiss_gen_job: null;
  dreamina_check_login: SetupStatus;
  dreamina_credit_balance: number;
  dreamina_health: SetupStatus;
  dreamina_install: SetupStatus;
  dreamina_login: null;
  dreamina_login_headless: HeadlessLogin;
  dreamina_logout: null;
  dreamina_task_credit: number | null;
  dreamina_video_models: Array<VideoModel>;
  extension_folder_path: string;
  extension_status: boolean;
  external_files_browse: BrowseResult;
  external_files_copy: AssetRecord;
  external_files_index: AssetRecord;
  external_files_preview: string;
  external_files_references: ReferencesPage | Array<ReferenceEntry>;
  external_files_update: AssetRecord;
  generation_history: GenerationSession;
  get_assets_by_ids: Array<AssetRecord>;
  get_prompted_asset: PromptedAssetRecord | null;
  get_settings: AppSettingsAnswer;
  hide_source_browser: null;
  import_files: Array<AssetRecord>;
  import_folder: number;
  import_image_bytes: AssetRecord;
  jimeng_retrieve_orphan: null;
  layer_cloud_request: JsonValue;
  layer_export: AssetRecord;
  layer_export_ai: never;
  layer_export_font_names: Record<string, never>;
  layer_export_psd: null;
  layer_fonts: Array<string>;
  layer_text_request: JsonValue;
  layer_workspace_asset_ids: Array<string>;
  layer_workspace_load: JsonValue;
  layer_workspace_save: null;
  library_root: string;
  link_prompt: null;
  list_analyses_by_asset: Array<AnalysisRecord>;
  list_asset_collections: Array<FolderRecord>;
  list_asset_tags: Array<AssetTagEntry>;
  list_assets: Array<AssetRecord>;
  list_assets_by_collection: Array<AssetRecord>;
  list_assets_by_color: Array<AssetRecord>;
  list_assets_smart: Array<AssetRecord>;
  list_canvas_assets: CanvasAssetsPage;
  list_captioned_asset_ids: Array<string>;
  list_collections: Array<FolderRecord>;
  list_folders: Array<FolderRecord>;
  list_gen_jobs: Array<GenJobListEntry>;
  list_generation_group: Array<AssetRecord>;
  list_generation_groups: Record<string, Array<AssetRecord>>;
  list_library_view: LibraryViewPageResult | (LibraryViewResult & { count?: undefined; ids?: undefined });
  list_presets: Array<PresetRecord>;
  list_projects: Array<Project>;
  list_prompted_assets: PromptedAssetsPage | Array<PromptedAssetRecord>;
  list_prompts: Array<PromptListing>;
  list_prompts_by_asset: Array<AssetPromptLink>;
  list_tags: Array<TagCount>;
  local_agent_compile_prompt: { prompt?: string; [key: string]: unknown };
  local_agent_find_asset_id: string | null;
  local_agent_health: boolean;
  local_agent_latest: LocalAgentRun | null;
  local_agent_resume: LocalAgentRun;
  local_agent_start: LocalAgentRun;
  local_classification_delete_labels: null;
  local_classification_enable: null;
  local_classification_example: null;
  local_classification_labels: Array<LocalLabel>;
  local_classification_save_label: string;
  local_classification_start: null;
  local_classification_status: LocalClassificationStatus;
  local_classification_stop: null;
  local_classification_vector_install: never;
  local_classification_vector_uninstall: null;
  migrate_library_root: null;
  move_assets_to_folder: null;
  navigate_source_browser: null;
  open_codex_session: null;
  open_dreamina_login: null;
  open_path_with_system: null;
  open_source_browser: null;
  openai_spike_generate_image: Array<string>;
  palette_overview: Array<PaletteEntry>;
  ping: string;
  project_canvas_edge_create: CanvasEdge;
  project_canvas_edge_delete: boolean;
  project_canvas_ensure: ProjectCanvas;
  project_canvas_for_asset: CanvasNodeRef | null;
  project_canvas_for_node: CanvasNodeRef;
  project_canvas_get: CanvasSnapshot;
  project_canvas_group_create: CanvasGroupAnswer;
  project_canvas_group_delete: boolean;
  project_canvas_group_set_items: Array<CanvasGroupItem>;
  project_canvas_group_update: boolean;
  project_canvas_materialize: ProjectCanvas;
  project_canvas_node_create: CanvasNode;
  project_canvas_node_remove: string | null;
  project_canvas_node_restore: CanvasNode | null;
  project_canvas_node_update: CanvasNode | null;
  project_canvas_note_update: CanvasNode;
  project_canvas_rename: boolean;
  project_canvas_title_from_first_prompt: boolean;
  project_canvas_touch: boolean;
  project_canvas_update_draft: boolean;
  project_canvas_view_flush: CanvasView;
  project_canvas_view_upsert: CanvasView;
  project_delete_impact: DeleteImpact;
  project_thread_archive: boolean;
  project_thread_create: CreativeThread;
  project_thread_restore: boolean;
  read_image_data_url: string;
  recent_gen_sessions: Array<RecentGenSession>;
  reclassify_all: null;
  recompute_colors: null;
  recover_cloud_video: null;
  refresh_project: ProjectRefresh;
  release_preset_pack: string;
  reload_source_browser: null;
  remove_asset_from_collection: null;
  remove_assets_from_project: number;
  rename_asset: null;
  rename_folder: null;
  resize_source_browser: null;
  restart_app: never;
  reveal_asset_folder: null;
  reveal_path_in_explorer: null;
  save_annotated_image: AssetRecord;
  save_annotation_temp: AssetRecord;
  screenshot_cancel: null;
  screenshot_image: ArrayBuffer;
  screenshot_output: boolean;
  screenshot_paste: null;
  screenshot_record_shortcut: null;
  screenshot_session: string | null;
  screenshot_set_shortcuts: null;
  screenshot_shortcut_status: { error: string | null };
  screenshot_show: null;
  screenshot_start: null;
  search_assets: Array<AssetRecord>;
  set_active_project: null;
  set_asset_tags: null;
  set_canvas_asset_library_visibility: null;
  source_browser_back: null;
  source_browser_forward: null;
  stop_source_browser: null;
  unlink_prompt: null;
  update_caption_sections: null;
  update_preset: null;
  update_prompt: null;
  update_settings: null;
  video_poster: string | null;
  visual_profile_cloud_extract: VisualProfile;
  visual_profile_confirm: VisualProfile;
  visual_profile_confirm_validation: { assetId: string; name: string };
  visual_profile_delete: null;
  visual_profile_discard_validation: null;
  visual_profile_extract: VisualProfile;
  visual_profile_extract_inputs: VisualProfile;
  visual_profile_generate_validation: { imagePath: string; prompt: string; service: string };
  visual_profile_get: VisualProfile;
  visual_profile_input_preview: Array<string>;
  visual_profile_list: Array<VisualProfileSummary>;
  visual_profile_preview: SourcePreview;
  visual_profile_update_draft: VisualProfile;
  workflow_template_delete: null;
  workflow_template_export: null;
  workflow_template_save: JsonValue;
  workflow_templates_list: Array<JsonValue>;
}

// Every event the back end emits, with its payload.
export interface EventPayloads {
  "analyses://changed": { asset_id: string; kind: string };
  "cloud://auth-changed": AuthSnapshot;
  "cloud://auth-error": string;
  "codex://auto-active": number;
  "codex://chunk": { job_id: string; kind: string; [key: string]: unknown };
  "codex://health-changed": null;
  "codex://jimeng-orphans": Array<OrphanTask>;
  "codex://setup-progress": { stage: string; line: string; percent?: number | null };
  "collect://extension-connected": null;
  "collect://extension-disconnected": null;
  "color://rebuild-progress": { done: number; total: number; ended?: boolean };
  "creative://changed": { projectId: string; threadId: string; status: string; jobId?: string; turnKey?: string; runId?: string };
  "dreamina://health-changed": null;
  "dreamina://login": string;
  "dreamina://login-done": null;
  "dreamina://setup-progress": { stage: string; line: string };
  "external-files://changed": null;
  "library://assets-changed": null | { id?: string; asset_id?: string; [key: string]: unknown };
  "library://import-failed": { folder: string; file: string; error: string; skipped?: boolean };
  "library://migrate-progress": { stage: "images" | "layers" | "thumbnails" | "copy" | "db"; done: number; total: number };
  "local-classification://progress": LocalClassificationStatus;
  "presets://changed": null;
  "project-canvas://imported": { projectId: string };
  "projects://changed": null;
  "screenshot-session": string | null;
  "source-browser://new-window": string;
  "source-browser://status": { url: string; loading: boolean };
  "source-browser://title": string;
}

export type EventName = keyof EventPayloads;

export const EVENT = {
  analysesChanged: "analyses://changed",
  cloudAuthChanged: "cloud://auth-changed",
  cloudAuthError: "cloud://auth-error",
  codexAutoActive: "codex://auto-active",
  codexChunk: "codex://chunk",
  codexHealthChanged: "codex://health-changed",
  codexJimengOrphans: "codex://jimeng-orphans",
  codexSetupProgress: "codex://setup-progress",
  collectExtensionConnected: "collect://extension-connected",
  collectExtensionDisconnected: "collect://extension-disconnected",
  colorRebuildProgress: "color://rebuild-progress",
  creativeChanged: "creative://changed",
  dreaminaHealthChanged: "dreamina://health-changed",
  dreaminaLogin: "dreamina://login",
  dreaminaLoginDone: "dreamina://login-done",
  dreaminaSetupProgress: "dreamina://setup-progress",
  externalFilesChanged: "external-files://changed",
  libraryAssetsChanged: "library://assets-changed",
  libraryImportFailed: "library://import-failed",
  libraryMigrateProgress: "library://migrate-progress",
  localClassificationProgress: "local-classification://progress",
  presetsChanged: "presets://changed",
  projectCanvasImported: "project-canvas://imported",
  projectsChanged: "projects://changed",
  screenshotSession: "screenshot-session",
  sourceBrowserNewWindow: "source-browser://new-window",
  sourceBrowserStatus: "source-browser://status",
  sourceBrowserTitle: "source-browser://title",
} as const satisfies Record<string, EventName>;
