// General preferences: appearance, import naming, library lists, the
// creation board and generation notices.
import { m } from "../../messages";
import { useId } from "react";
import { writeWheelMode, useWheelMode, type WheelMode } from "../../canvas/wheel";
import { Choice, PageHead, Row, Section, TextSetting, Toggle } from "../fields";
import { openFirstStart } from "../FirstStart";
import { useSettingsForm } from "../form";
import { PageState } from "./PageState";

// The naming prompt the back end starts with.
export const DEFAULT_NAMING_PROMPT =
  "请描述这张图片并取名。严格按照以下格式回复：第一行只回复命名本身，不要有标点符号；第二行起回复图片的描述。不需要输出分类标签。";

export function GeneralPage() {
  const { form, loading, error } = useSettingsForm();
  const t = m.prefs.general;
  return (
    <div className="pref-page" data-settings-page="general">
      <PageHead title={t.title} />
      <PageState loading={loading} error={error}>
        <Section title={t.appearance}>
          <Choice
            form={form}
            k="theme"
            label={t.theme}
            options={[
              { value: "light", label: t.light },
              { value: "dark", label: t.dark },
            ]}
          />
        </Section>
        <Section title={t.importing}>
          <Toggle form={form} k="auto_analyze_on_ingest" label={t.autoAnalyze} hint={t.autoAnalyzeHint} />
          <TextSetting form={form} k="auto_analyze_prompt" label={t.prompt} hint={t.promptHint} multiline defaultValue={DEFAULT_NAMING_PROMPT} />
          <Toggle form={form} k="cloud_auto_understand" label={t.cloudUnderstand} hint={t.cloudUnderstandHint} />
        </Section>
        <Section title={t.library}>
          <Toggle form={form} k="hide_project_assets" label={t.hideProjectAssets} hint={t.hideProjectAssetsHint} />
        </Section>
        <Section title={t.board}>
          <Toggle form={form} k="board_shift_pick" label={t.shiftPick} hint={t.shiftPickHint} />
          <Toggle form={form} k="canvas_show_asset_names" label={t.canvasNames} />
          <WheelChoice />
          <Toggle form={form} k="agent_mode_enabled" label={t.agentMode} hint={t.agentModeHint} />
        </Section>
        <Section title={t.notices}>
          <Toggle form={form} k="generation_completion_popup" label={t.popup} />
          <Toggle form={form} k="generation_completion_sound" label={t.sound} />
        </Section>
        <Section title={m.prefs.first.reopen}>
          <Row label={m.prefs.first.reopen} hint={m.prefs.first.reopenHint}>
            <button data-action="open-first-start" onClick={openFirstStart}>{m.prefs.first.reopenButton}</button>
          </Row>
        </Section>
        <Section title={t.labs} hint={t.labsHint}>
          <Toggle form={form} k="agent_a_mode_enabled" label={t.agentA} />
          <Toggle form={form} k="agent_b_mode_enabled" label={t.agentB} />
          <Toggle form={form} k="agent_z_mode_enabled" label={t.agentZ} />
          <Toggle form={form} k="agent_g_mode_enabled" label={t.agentG} />
          <Toggle form={form} k="agent_qv_mode_enabled" label={t.agentQv} />
        </Section>
      </PageState>
    </div>
  );
}

// The window's own choice, not a setting of the library: kept in the page.
function WheelChoice() {
  const id = useId();
  const mode = useWheelMode();
  const t = m.prefs.general;
  return (
    <Row label={t.canvasWheel} hint={t.canvasWheelHint} htmlFor={id} k="canvas_wheel">
      <select id={id} value={mode} onChange={(e) => writeWheelMode(e.target.value as WheelMode)}>
        <option value="mouse">{t.wheelMouse}</option>
        <option value="trackpad">{t.wheelTrackpad}</option>
      </select>
    </Row>
  );
}
