// The record of defaults, as unit tests start from it.
import type { ClassificationStatus } from "./classification";
import type { SettingsRecord } from "./form";

export function defaults(): SettingsRecord {
  return {
    screenshot_shortcuts: { capture: "F1", paste: "F3" },
    theme: "light",
    auto_analyze_on_ingest: false,
    auto_analyze_prompt: "命名",
    library_root: null,
    cloud_auto_understand: false,
    board_shift_pick: false,
    hide_project_assets: false,
    canvas_show_asset_names: false,
    generation_completion_popup: true,
    generation_completion_sound: true,
    samples_seeded: false,
    dreamina_model_version: "5.0Pro",
    vexo_image_classification_enabled: false,
    vexo_api_key: null,
    agent_mode_enabled: true,
    agent_a_mode_enabled: false,
    agent_b_mode_enabled: false,
    agent_z_mode_enabled: false,
    agent_g_mode_enabled: false,
    agent_qv_mode_enabled: false,
  };
}

// An idle status of a supported machine without the pack.
export function classificationStatus(over: Partial<ClassificationStatus> = {}): ClassificationStatus {
  return {
    supported: true,
    installed: false,
    enabled: false,
    busy: false,
    phase: "",
    done: 0,
    total: 0,
    failed: 0,
    download_done: 0,
    download_total: 737504352,
    message: "",
    last_error: "",
    current_asset: null,
    vexo_progress: null,
    model: "qwen3.5-0.8b-q4km-f16/b10809/v1",
    acceleration: "",
    vector_supported: false,
    vector_installed: false,
    ...over,
  };
}
